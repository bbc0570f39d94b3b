#include "Sync/BookmarkDiffEngine.hpp"

#include <unordered_set>

#include "Platform/Text.hpp"

namespace quorvane::BookmarkDiffEngine {

namespace {

std::size_t countNodes(const std::vector<BookmarkNode>& nodes) {
    std::size_t count = nodes.size();
    for (const BookmarkNode& node : nodes) {
        if (node.children) {
            count += countNodes(*node.children);
        }
    }
    return count;
}

std::string_view keyOf(const std::string& id, Index& map) {
    if (isAscii(id)) {
        return id;
    }
    std::string canonical = canonicalForm(id);
    if (canonical == id) {
        return id;
    }
    return map.canonicalKeys.emplace_back(std::move(canonical));
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || textEquals(*a, *b));
}

bool sameParent(const std::string* a, const std::string* b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || textEquals(*a, *b));
}

std::optional<std::string> parentOf(const IndexedItem& item) {
    return item.parentId != nullptr ? std::optional<std::string>(*item.parentId) : std::nullopt;
}

// Echo ids in canonical form; matching them costs nothing when there are none.
class EchoMatcher {
public:
    explicit EchoMatcher(const std::set<std::string>& echoIds) {
        for (const std::string& id : echoIds) {
            keys_.insert(idKey(id));
        }
    }

    // True, and the id recorded as consumed, when `key` is an echo id.
    bool consume(std::string_view key, std::set<std::string>& consumed) const {
        if (keys_.empty()) {
            return false;
        }
        auto it = keys_.find(std::string(key));
        if (it == keys_.end()) {
            return false;
        }
        consumed.insert(*it);
        return true;
    }

private:
    std::unordered_set<std::string> keys_;
};

void indexInto(const std::vector<BookmarkNode>& nodes, const std::string* parentId, Index& map) {
    for (const BookmarkNode& node : nodes) {
        if (node.id != kBookmarkRootId) {
            std::string_view key = keyOf(node.id, map);
            auto [it, inserted] = map.items.try_emplace(key, IndexedItem{&node, parentId});
            if (inserted) {
                map.order.push_back(key);
            } else {
                it->second = IndexedItem{&node, parentId};
            }
        }
        if (node.children) {
            indexInto(*node.children, &node.id, map);
        }
    }
}

}  // namespace

const IndexedItem* Index::find(std::string_view key) const {
    auto it = items.find(key);
    return it != items.end() ? &it->second : nullptr;
}

std::string idKey(std::string_view id) { return canonicalForm(id); }

void index(const std::vector<BookmarkNode>& nodes, const std::string* parentId, Index& map) {
    std::size_t wanted = map.items.size() + countNodes(nodes);
    map.items.reserve(wanted);
    map.order.reserve(wanted);
    indexInto(nodes, parentId, map);
}

DiffResult diff(const std::vector<BookmarkNode>& oldTree, const std::vector<BookmarkNode>& newTree,
                const std::set<std::string>& echoIds) {
    Index oldIndex;
    Index newIndex;
    index(oldTree, nullptr, oldIndex);
    index(newTree, nullptr, newIndex);
    const EchoMatcher echo(echoIds);
    DiffResult result;

    for (std::string_view key : newIndex.order) {
        if (oldIndex.find(key) != nullptr || echo.consume(key, result.consumedEchoUUIDs)) {
            continue;
        }
        const IndexedItem& item = newIndex.items.at(key);
        const BookmarkNode& node = *item.node;
        result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::created, node.id, node.type,
                                                node.title, node.url, parentOf(item), node.index});
    }

    for (std::string_view key : oldIndex.order) {
        if (newIndex.find(key) != nullptr || echo.consume(key, result.consumedEchoUUIDs)) {
            continue;
        }
        const BookmarkNode& node = *oldIndex.items.at(key).node;
        result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::removed, node.id, node.type});
    }

    for (std::string_view key : newIndex.order) {
        const IndexedItem* before = oldIndex.find(key);
        if (before == nullptr || echo.consume(key, result.consumedEchoUUIDs)) {
            continue;
        }
        const IndexedItem& after = newIndex.items.at(key);
        const BookmarkNode& oldNode = *before->node;
        const BookmarkNode& newNode = *after.node;
        if (!textEquals(oldNode.title, newNode.title) || !sameOptionalText(oldNode.url, newNode.url)) {
            result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::updated, newNode.id,
                                                    newNode.type, newNode.title, newNode.url});
        }
        if (!sameParent(before->parentId, after.parentId) || oldNode.index != newNode.index) {
            result.changes.push_back(BookmarkChange{BookmarkChange::ChangeType::moved, newNode.id, newNode.type,
                                                    std::nullopt, std::nullopt, parentOf(after), newNode.index});
        }
    }
    return result;
}

}  // namespace quorvane::BookmarkDiffEngine
