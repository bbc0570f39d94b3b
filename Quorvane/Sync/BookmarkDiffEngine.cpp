/*
 * Indexes a bookmark tree by canonical id and compares two indexes. Index keeps entries in
 * insertion order and finds them through a linear-probing table of positions. Keys are views into
 * the nodes' ids or into strings the index keeps, so each tree must outlive its index. diff pairs
 * each new entry with an old one, then reports unpaired new entries, unpaired old entries and
 * changed pairs, in that order. Any id in the echo set yields no change and is recorded as
 * consumed.
 */
#include "Sync/BookmarkDiffEngine.hpp"

#include <xxhash.h>

#include <unordered_set>

#include "Platform/Text.hpp"

namespace quorvane::BookmarkDiffEngine {

namespace {

// Counts nodes at every depth, including a root that indexInto skips, so the reserve can be one
// too large. Example: two top-level nodes, one with three children, gives 5.
std::size_t countNodes(const std::vector<BookmarkNode>& nodes) {
    std::size_t count = nodes.size();
    for (const BookmarkNode& node : nodes) {
        if (node.children) {
            count += countNodes(*node.children);
        }
    }
    return count;
}

// ASCII ids are their own key without calling canonicalForm. A canonical copy is kept in the index
// only when it differs from the id.
std::string_view keyOf(const std::string& id, Index& map) {
    if (isAscii(id)) {
        return id;
    }
    std::string canonical = canonicalForm(id);
    if (canonical == id) {
        return id;
    }
    return map.keep(std::move(canonical));
}

// Two absent values are equal; an absent value and a present empty string are not.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || textEquals(*a, *b));
}

// A null parent equals only another null parent.
bool sameParent(const std::string* a, const std::string* b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || textEquals(*a, *b));
}

std::optional<std::string> parentOf(const IndexedItem& item) {
    return item.parentId != nullptr ? std::optional<std::string>(*item.parentId) : std::nullopt;
}

// Echo ids in canonical form; matching them costs nothing when there are none.
class EchoMatcher {
  public:
    // Ids whose canonical forms coincide collapse into one key.
    explicit EchoMatcher(const std::set<std::string>& echoIds) {
        for (const std::string& id : echoIds) {
            keys_.insert(idKey(id));
        }
    }

    // True, and the id recorded as consumed, when `key` is an echo id.
    bool consume(std::string_view key, std::set<std::string>& consumed) const {
        // Skips building a std::string for every key when there are no echo ids.
        if (keys_.empty()) {
            return false;
        }
        auto it = keys_.find(std::string(key));
        if (it == keys_.end()) {
            return false;
        }
        // Records the canonical form, not the caller's spelling of the id.
        consumed.insert(*it);
        return true;
    }

  private:
    std::unordered_set<std::string> keys_;
};

// Children take a pointer to their parent's id inside the tree, so the parent stays reachable even
// when the parent is the skipped root.
void indexInto(const std::vector<BookmarkNode>& nodes, const std::string* parentId, Index& map) {
    for (const BookmarkNode& node : nodes) {
        if (node.id != kBookmarkRootId) {
            map.set(keyOf(node.id, map), IndexedItem{&node, parentId});
        }
        if (node.children) {
            indexInto(*node.children, &node.id, map);
        }
    }
}

}  // namespace

std::uint64_t Index::hashOf(std::string_view key) {
    return XXH3_64bits(key.data(), key.size());
}

namespace {
// A slot holds the entry's position + 1 (0: free) and the high half of its
// hash, so probing rarely has to look at the entry itself.
constexpr std::uint64_t slotOf(std::size_t position, std::uint64_t hash) {
    // The low half holds the position, which callers pass as index + 1. Example: position 3 with
    // hash 0xAABBCCDD11223344 gives 0xAABBCCDD00000003.
    return (hash & 0xFFFFFFFF00000000ULL) | static_cast<std::uint64_t>(position);
}
constexpr std::uint32_t positionIn(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot);
}
constexpr bool sameHigh(std::uint64_t slot, std::uint64_t hash) {
    // XOR clears equal bits, so the shifted result is zero exactly when the high halves match.
    return (slot ^ hash) >> 32 == 0;
}
}  // namespace

// The table size is a power of two of at least 16, so masking picks a slot. The table is at most
// half full, so the probe always reaches a free slot and the loop ends.
std::size_t Index::locate(std::string_view key, std::uint64_t hash) const {
    if (table_.empty()) {
        return 0;
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t content = table_[slot];
        const std::uint32_t position = positionIn(content);
        if (position == 0) {
            return 0;
        }
        // The high-half check rejects most slots without touching the entry. The full hash and
        // then the key bytes settle the rest.
        if (sameHigh(content, hash) && entries_[position - 1].hash == hash &&
            entries_[position - 1].key == key) {
            return position;
        }
    }
}

const Index::Entry* Index::findEntry(std::string_view key, std::uint64_t hash) const {
    std::size_t position = locate(key, hash);
    return position != 0 ? &entries_[position - 1] : nullptr;
}

const IndexedItem* Index::find(std::string_view key) const {
    const Entry* entry = findEntry(key, hashOf(key));
    return entry != nullptr ? &entry->item : nullptr;
}

// Example: count 20 needs 2 × 20 = 40 slots, so capacity goes 16, 32, 64. Count 8 stays at 16.
void Index::reserve(std::size_t count) {
    entries_.reserve(count);
    // At most half full, so probes stay short.
    std::size_t capacity = 16;
    while (capacity < 2 * count) {
        capacity *= 2;
    }
    // The table never shrinks.
    if (capacity > table_.size()) {
        rehash(capacity);
    }
}

void Index::rehash(std::size_t capacity) {
    // Keys are already unique, so entries are placed in order without comparing keys.
    table_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = entries_[i].hash & mask;
        while (table_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        table_[slot] = slotOf(i + 1, entries_[i].hash);
    }
}

void Index::set(std::string_view key, IndexedItem item) {
    const std::uint64_t hash = hashOf(key);
    // A replaced entry keeps its position and its original key view; only the item changes.
    if (std::size_t position = locate(key, hash); position != 0) {
        entries_[position - 1].item = item;
        return;
    }
    // Grows before inserting, so the table stays at most half full. Example: with 8 entries in 16
    // slots, 2 × 9 = 18 > 16, so it grows to 32.
    if (2 * (entries_.size() + 1) > table_.size()) {
        reserve(entries_.size() + 1);
    }
    entries_.push_back(Entry{key, hash, item});
    const std::size_t mask = table_.size() - 1;
    std::size_t slot = hash & mask;
    while (table_[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    // After the push, the size is the new entry's position + 1.
    table_[slot] = slotOf(entries_.size(), hash);
}

std::string idKey(std::string_view id) {
    return canonicalForm(id);
}

// Reserves once for the whole subtree, so indexInto rarely rehashes.
void index(const std::vector<BookmarkNode>& nodes, const std::string* parentId, Index& map) {
    map.reserve(map.size() + countNodes(nodes));
    indexInto(nodes, parentId, map);
}

DiffResult diff(const std::vector<BookmarkNode>& oldTree, const std::vector<BookmarkNode>& newTree,
                const std::set<std::string>& echoIds) {
    Index oldIndex;
    Index newIndex;
    // Both trees are indexed without a parent, so top-level nodes compare with a null parent.
    index(oldTree, nullptr, oldIndex);
    index(newTree, nullptr, newIndex);
    return diff(oldIndex, newIndex, echoIds);
}

DiffResult diff(const Index& oldIndex, const Index& newIndex, const std::set<std::string>& echoIds) {
    const EchoMatcher echo(echoIds);
    DiffResult result;
    const std::vector<Index::Entry>& oldEntries = oldIndex.entries();
    const std::vector<Index::Entry>& newEntries = newIndex.entries();

    // Each new entry's old counterpart (or null), found once. Two versions of
    // a tree mostly list their ids in the same order, so the entry after the
    // last match is tried before the hash table.
    std::vector<const Index::Entry*> counterpart(newEntries.size(), nullptr);
    std::vector<bool> kept(oldEntries.size(), false);
    // The old position after the last match. Example: old [a,b,c] and new [a,x,b,c]. a matches at
    // 0, setting expected to 1. x misses there and in the table, leaving expected at 1. b then
    // matches at 1 without a hash lookup.
    std::size_t expected = 0;
    for (std::size_t i = 0; i < newEntries.size(); ++i) {
        const Index::Entry& entry = newEntries[i];
        const Index::Entry* match = nullptr;
        if (expected < oldEntries.size() && oldEntries[expected].hash == entry.hash &&
            oldEntries[expected].key == entry.key) {
            match = &oldEntries[expected];
        } else {
            match = oldIndex.findEntry(entry.key, entry.hash);
        }
        if (match != nullptr) {
            // Pointer difference gives the old entry's position for the kept flags.
            const auto position = static_cast<std::size_t>(match - oldEntries.data());
            kept[position] = true;
            expected = position + 1;
            counterpart[i] = match;
        }
    }

    for (std::size_t i = 0; i < newEntries.size(); ++i) {
        const Index::Entry& entry = newEntries[i];
        // A new-only echo id gives no created change but is still consumed.
        if (counterpart[i] != nullptr || echo.consume(entry.key, result.consumedEchoUUIDs)) {
            continue;
        }
        const BookmarkNode& node = *entry.item.node;
        result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::created, node.id, node.type,
                                                node.title, node.url, parentOf(entry.item), node.index});
    }

    for (std::size_t i = 0; i < oldEntries.size(); ++i) {
        const Index::Entry& entry = oldEntries[i];
        // An old-only echo id gives no removed change.
        if (kept[i] || echo.consume(entry.key, result.consumedEchoUUIDs)) {
            continue;
        }
        const BookmarkNode& node = *entry.item.node;
        // A removed change carries only the id and node type.
        result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::removed, node.id, node.type});
    }

    for (std::size_t i = 0; i < newEntries.size(); ++i) {
        const Index::Entry* before = counterpart[i];
        // An echo id held by both trees is consumed even when nothing about it changed.
        if (before == nullptr || echo.consume(newEntries[i].key, result.consumedEchoUUIDs)) {
            continue;
        }
        const IndexedItem& after = newEntries[i].item;
        const BookmarkNode& oldNode = *before->item.node;
        const BookmarkNode& newNode = *after.node;
        // The title is compared as text. The url is compared by presence, then as text.
        if (!textEquals(oldNode.title, newNode.title) || !sameOptionalText(oldNode.url, newNode.url)) {
            result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::updated, newNode.id,
                                                    newNode.type, newNode.title, newNode.url});
        }
        // One node can yield both an updated change and a following moved change. A new parent or
        // a new index alone is enough for a moved change.
        if (!sameParent(before->item.parentId, after.parentId) || oldNode.index != newNode.index) {
            result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::moved, newNode.id,
                                                    newNode.type, std::nullopt, std::nullopt, parentOf(after),
                                                    newNode.index});
        }
    }
    return result;
}

}  // namespace quorvane::BookmarkDiffEngine
