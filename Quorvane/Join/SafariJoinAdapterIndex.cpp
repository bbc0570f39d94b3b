/*
 * Builds a PlistIndex from Safari's cached bookmark tree, splits metadata entries against it, and
 * derives the lowered match key of a bookmark address. collectCacheTree flattens the JSON into
 * CacheTree nodes, where each node's `end` is the index its next sibling starts at. indexTree
 * walks the roots, and addNode files each node into the bookmark or folder lists before
 * indexChildren recurses into its children in pre-order. Each parent's ordered ChildRef list is
 * recorded along the way. partition and matchBookmarks split metadata entries into matched, cloud
 * and trashed groups, and the last two are sorted by collated name.
 */
#include "Join/SafariJoinAdapterStages.hpp"

namespace quorvane {

using namespace join_stages;

// --- The index of the cached tree ---

bool SafariJoinAdapter::isBookmarkNode(const json::object& node) {
    // Any non-empty string `url` makes a bookmark. A missing, non-string or empty one makes a
    // folder.
    return nonEmptyText(node, "url").has_value();
}

// The texts the tree collects go into the index's own arena, so the nodes' SharedTexts can later
// be shared instead of copied.
PlistIndex SafariJoinAdapter::buildPlistIndex(const json::array& tree) const {
    PlistIndex index;
    CacheTree nodes = collectCacheTree(tree, index.texts);
    indexTree(nodes, index, true);
    return index;
}

void SafariJoinAdapter::indexTree(CacheTree& tree, PlistIndex& index, bool withLookups) const {
    // Sized once: growing tables of a hundred thousand ids rehashes them all again and again.
    const std::size_t nodes = tree.nodes.size();
    // Without lookups only the lists and id sets are filled, so reserving the two lookup tables
    // would only waste memory.
    if (withLookups) {
        index.nodeById.reserve(nodes);
        index.bookmarkUuidSet.reserve(nodes);
    }
    // Bookmarks never outnumber all nodes, so later push_backs never reallocate away from the
    // range given to HugePagesWhileFilling.
    index.bookmarkNodes.reserve(nodes);
    const HugePagesWhileFilling hugePages(index.bookmarkNodes.data(),
                                          index.bookmarkNodes.capacity() * sizeof(PlistNode));
    index.parentToChildren.byParent.reserve(nodes / 8);
    const std::optional<SharedText> topLevel;
    // Steps sibling by sibling: jumping to `end` skips each root's whole subtree, which addNode
    // indexes through recursion.
    for (std::uint32_t at = tree.rootsBegin; at < tree.rootsEnd; at = tree.nodes[at].end) {
        CacheTreeNode& node = tree.nodes[at];
        // Safari's root node is not indexed itself. Its children become top-level nodes with no
        // parent at level 0. A root____ without children falls through and is indexed as an
        // ordinary node.
        if (node.id == kRootNodeId && node.hasChildren) {
            indexChildren(tree, node.childrenBegin, node.childrenEnd, topLevel, 0, true, index, withLookups);
        } else if (node.id.empty()) {
            skipNode(index);
        } else {
            const SharedText& type = childType(node);
            PlistNode indexed = makeNode(node, topLevel, 0, true, index);
            // Top-level nodes are listed in `topLevel` rather than under a parent key, in tree
            // order.
            index.parentToChildren.topLevel.push_back(ChildRef{type, index.texts.share(indexed.id)});
            addNode(tree, at, std::move(indexed), index, withLookups);
        }
    }
}

void SafariJoinAdapter::indexPlistNode(const json::object& node, std::optional<std::string_view> parentId,
                                       std::int64_t level, bool isTopLevel, PlistIndex& into) const {
    // A single node's subtree becomes its own small tree, and the front node is the node itself.
    CacheTree tree = collectCacheTree(node, into.texts);
    CacheTreeNode& fields = tree.nodes.front();
    if (fields.id.empty()) {
        skipNode(into);
        return;
    }
    std::optional<SharedText> parent;
    if (parentId) {
        parent = into.texts.make(*parentId);
    }
    const SharedText& type = childType(fields);
    PlistNode indexed = makeNode(fields, parent, level, isTopLevel, into);
    // The child is appended to its parent's list, or to the list under no parent. Lookups are
    // always filled here.
    into.parentToChildren[parent ? std::optional<std::string_view>(parent->view()) : std::nullopt].push_back(
        ChildRef{type, into.texts.share(indexed.id)});
    addNode(tree, 0, std::move(indexed), into, true);
}

const SharedText& SafariJoinAdapter::childType(const CacheTreeNode& node) {
    return node.isBookmark() ? kChildTypeBookmark : kChildTypeFolder;
}

// Shares the parent's id so that every child holds its own reference. Must be called before
// addNode, since it empties the tree node's id, title and url.
PlistNode SafariJoinAdapter::makeNode(CacheTreeNode& node, const std::optional<SharedText>& parentId,
                                      std::int64_t level, bool isTopLevel, PlistIndex& into) const {
    // The node's texts move on: a tree node is indexed once at most.
    return PlistNode{
        .raw = node.raw,
        .parentId = parentId ? std::optional<SharedText>(into.texts.share(*parentId)) : std::nullopt,
        .level = level,
        .isTopLevel = isTopLevel,
        .id = std::move(node.id),
        .title = std::move(node.title),
        .url = std::move(node.url)};
}

void SafariJoinAdapter::indexChildren(CacheTree& tree, std::uint32_t begin, std::uint32_t end,
                                      const std::optional<SharedText>& parentId, std::int64_t level,
                                      bool isTopLevel, PlistIndex& into, bool withLookups) const {
    // Every child of this call shares one parent key, so it is computed once.
    const std::optional<std::string_view> parentKey =
        parentId ? std::optional<std::string_view>(parentId->view()) : std::nullopt;
    // The siblings' list is found once, and again only after a subtree added
    // lists of its own (which may have moved it).
    std::vector<ChildRef>* siblings = nullptr;
    for (std::uint32_t at = begin; at < end; at = tree.nodes[at].end) {
        CacheTreeNode& child = tree.nodes[at];
        if (child.id.empty()) {
            skipNode(into);
            continue;
        }
        if (siblings == nullptr) {
            siblings = &into.parentToChildren[parentKey];
            // Only the first fill of a list is reserved. A list that already has entries keeps its
            // growth.
            if (siblings->empty()) {
                // Sized once from the nodes still to come (some may lack an id).
                std::size_t count = 0;
                // Counts every remaining sibling, id-less ones included, so the reserve can be a
                // little larger than needed.
                for (std::uint32_t next = at; next < end; next = tree.nodes[next].end) {
                    ++count;
                }
                siblings->reserve(count);
            }
        }
        const SharedText& type = childType(child);
        PlistNode indexed = makeNode(child, parentId, level, isTopLevel, into);
        siblings->push_back(ChildRef{type, into.texts.share(indexed.id)});
        // addNode may add lists for the child's own children. When the map grows, the pointer is
        // looked up again before the next push.
        const std::size_t lists = into.parentToChildren.byParent.size();
        addNode(tree, at, std::move(indexed), into, withLookups);
        if (into.parentToChildren.byParent.size() != lists) {
            siblings = nullptr;
        }
    }
}

void SafariJoinAdapter::addNode(CacheTree& tree, std::uint32_t at, PlistNode node, PlistIndex& into,
                                bool withLookups) const {
    const CacheTreeNode& fields = tree.nodes[at];
    // The texts' bytes never move, so the sets and maps can view them.
    const std::string_view id = node.id.view();
    const bool bookmark = !node.url.empty();
    // Shared before the move so the children can name this node as their parent. Nodes without
    // children get no parent text.
    const std::optional<SharedText> childParent =
        fields.hasChildren ? std::optional<SharedText>(into.texts.share(node.id)) : std::nullopt;
    const std::int64_t level = node.level;
    if (withLookups) {
        // Only folders enter folderById. nodeById holds every node, together with whether it is a
        // bookmark.
        if (!bookmark) {
            into.folderById.insert_or_assign(id, node);
        }
        into.nodeById.insert_or_assign(id, std::pair<PlistNode, bool>(node, bookmark));
    }
    if (bookmark) {
        if (withLookups) {
            into.bookmarkUuidSet.insert(id);
        }
        into.bookmarkNodes.push_back(std::move(node));
    } else {
        // Unlike the bookmark set, the folder set and folder list are filled even without lookups.
        into.folderUuidSet.insert(id);
        into.folderNodes.push_back(std::move(node));
    }
    // The recursion runs after the node is pushed, so each parent precedes its descendants in
    // bookmarkNodes and folderNodes.
    if (fields.hasChildren) {
        indexChildren(tree, fields.childrenBegin, fields.childrenEnd, childParent, level + 1, false, into,
                      withLookups);
    }
}

void SafariJoinAdapter::skipNode(PlistIndex& into) const {
    logger_.error("Skipping plist node without id");
    ++into.skippedNodes;
}

// --- The metadata partition ---

MetadataPartition SafariJoinAdapter::partitionMetadata(const MetadataMap& metadata,
                                                       const TextViewSet& plistIds) const {
    // An empty exceptId excludes no entry.
    return partition(metadata, plistIds, {});
}

MetadataPartition SafariJoinAdapter::partition(const MetadataMap& metadata, const TextViewSet& plistIds,
                                               std::string_view exceptId) const {
    MetadataPartition partition;
    for (const auto& entry : metadata) {
        const std::string_view id(entry.key());
        const json::object* object = jsonObject(&entry.value());
        // Entries whose value is not an object are dropped. So is the entry equal to exceptId,
        // when one is given.
        if (object == nullptr || (!exceptId.empty() && textEquals(id, exceptId))) {
            continue;
        }
        if (plistIds.contains(id)) {
            partition.matched.insert_or_assign(id, object);
        } else {
            classifyUnmatched(id, *object, partition);
        }
    }
    sortByName(partition.cloud);
    sortByName(partition.trashed);
    return partition;
}

void SafariJoinAdapter::classifyUnmatched(std::string_view id, const json::object& entry,
                                          MetadataPartition& into) {
    // A cloud device id takes precedence over a trashed status. An entry that is neither cloud nor
    // trashed with a url lands in no group.
    if (nonEmptyText(entry, "cloudSourceDeviceId")) {
        into.cloud.push_back({id, &entry});
    } else if (nonEmptyText(entry, "url") && isText(text(entry, "status").value_or(""), kStatusTrashed)) {
        into.trashed.push_back({id, &entry});
    }
}

// The partition of the bookmark entries, found from the tree's side: every
// tree bookmark looks its id up among the entries, which are far fewer than
// the nodes, instead of every entry among a set of all the nodes' ids. The
// lookups give each node its entry as well.
SafariJoinAdapter::BookmarkMatch SafariJoinAdapter::matchBookmarks(const MetadataMap& metadata,
                                                                   const PlistIndex& index) const {
    // Marks entries whose value is not an object, so that the second pass, which walks the
    // metadata in the same order, can skip them.
    constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    // One slot per id; canonically equal ids share it, the last entry holding it.
    TextViewMap<std::size_t> slots;
    slots.reserve(metadata.size());
    std::vector<const json::object*> slotEntry;
    std::vector<char> slotMatched;
    std::vector<std::size_t> entrySlot;
    entrySlot.reserve(metadata.size());
    // For example, with entries a:{…}, b:5, c:{…}, entrySlot becomes [0, kNoSlot, 1] and slotEntry
    // holds the two objects.
    for (const auto& entry : metadata) {
        const json::object* object = jsonObject(&entry.value());
        if (object == nullptr) {
            entrySlot.push_back(kNoSlot);
            continue;
        }
        auto [found, added] = slots.try_emplace(std::string_view(entry.key()), slotEntry.size());
        if (added) {
            slotEntry.push_back(object);
            slotMatched.push_back(0);
        } else {
            // A repeated id overwrites the slot's object, so the last entry of that id is the one
            // nodes receive.
            slotEntry[found->second] = object;
        }
        entrySlot.push_back(found->second);
    }

    BookmarkMatch match;
    // Nodes without an entry keep nullptr. The vector is indexed like bookmarkNodes.
    match.nodeEntries.assign(index.bookmarkNodes.size(), nullptr);
    // With no object entries, no lookups are made and every node stays unmatched.
    if (!slots.empty()) {
        for (std::size_t i = 0; i < index.bookmarkNodes.size(); ++i) {
            if (auto found = slots.find(index.bookmarkNodes[i].id.view()); found != slots.end()) {
                slotMatched[found->second] = 1;
                match.nodeEntries[i] = slotEntry[found->second];
            }
        }
    }
    std::size_t position = 0;
    // `position` relies on this loop visiting entries in the same order as the first, so entrySlot
    // lines up with each entry.
    for (const auto& entry : metadata) {
        const std::size_t slot = entrySlot[position++];
        if (slot == kNoSlot) {
            continue;
        }
        const json::object& object = entry.value().get_object();
        // Every entry sharing a matched slot is put in `matched` under its own key, not only the
        // entry the slot holds.
        if (slotMatched[slot]) {
            match.partition.matched.insert_or_assign(std::string_view(entry.key()), &object);
        } else {
            classifyUnmatched(entry.key(), object, match.partition);
        }
    }
    sortByName(match.partition.cloud);
    sortByName(match.partition.trashed);
    return match;
}

bool SafariJoinAdapter::metadataNameOrder(const MetadataEntryRef& a, const MetadataEntryRef& b) const {
    // A missing or non-string name sorts as the empty string.
    const int order =
        collator_.compare(text(*a.entry, "name").value_or(""), text(*b.entry, "name").value_or(""));
    if (order != 0) {
        return order < 0;
    }
    // Equal names fall back to the id, so the order is total except for equal ids.
    return textScalarLess(a.id, b.id);
}

void SafariJoinAdapter::sortByName(std::vector<MetadataEntryRef>& entries) const {
    // The same order as metadataNameOrder, with each name's collation key made once.
    struct Keyed {
        std::string key;
        MetadataEntryRef entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (const auto& entry : entries) {
        // One sort key per entry, instead of two collations per comparison.
        keyed.push_back({collator_.sortKey(text(*entry.entry, "name").value_or("")), entry});
    }
    // Ties on key break by id, so std::sort's instability can only reorder entries with equal ids.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return textScalarLess(a.entry.id, b.entry.id);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        entries[i] = keyed[i].entry;
    }
}

namespace {

// The match key's bytes: a part of `url` when lowering changes nothing there,
// else a part of `lowered`, which then holds the lowered address.
std::string_view urlKeyBytes(std::string_view url, std::string& lowered) {
    // An empty address gives an empty key without touching `lowered`.
    if (url.empty()) {
        return {};
    }
    // Non-ASCII addresses are lowered in full with the root locale, and the rest of the steps then
    // work on `lowered`.
    if (!isAscii(url)) {
        icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(url.data(), static_cast<int32_t>(url.size())));
        text.toLower(icu::Locale::getRoot());
        text.toUTF8String(lowered);
        url = lowered;
    }
    // Lowering ASCII changes no length and neither "://" nor the dot, so the
    // key's range can be found first and lowered once, if at all.
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        // Only the text after the first "://" is kept.
        url.remove_prefix(scheme + 3);
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (url.size() >= 4 && lower(url[0]) == 'w' && lower(url[1]) == 'w' && lower(url[2]) == 'w' &&
        url[3] == '.') {
        url.remove_prefix(4);
    }
    // Only one trailing slash is removed.
    if (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    if (std::none_of(url.begin(), url.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return url;
    }
    std::string key(url.size(), '\0');
    std::transform(url.begin(), url.end(), key.begin(), lower);
    lowered = std::move(key);
    return lowered;
}

}  // namespace

std::string SafariJoinAdapter::urlKey(std::string_view url) {
    std::string lowered;
    // The view may point into `lowered`, so it is copied before that string goes away.
    return std::string(urlKeyBytes(url, lowered));
}

SharedText SafariJoinAdapter::urlKey(const SharedText& url, SharedTextArena& texts) {
    std::string lowered;
    const std::string_view key = urlKeyBytes(url.view(), lowered);
    // An empty `lowered` means the key is a range of `url`'s own bytes, so it is shared rather
    // than copied into the arena.
    return lowered.empty() ? texts.share(url, key) : texts.make(key);
}

}  // namespace quorvane
