/*
 * Moves the item dictionaries of a bookmarks root out of their "Children" arrays into Node objects
 * stored in a deque, so that pointers to nodes stay valid, and indexes each node by UUID and by
 * title. Callers resolve nodes, then detach, insert, append or adopt them, and commit rebuilds
 * every array from the node tree. Lookups pick the earliest attached candidate in pre-order. Until
 * something is inserted this uses build order, and after that it compares paths of sibling
 * indices. The static in-place functions give the same answers by walking the dictionary once,
 * without building nodes.
 */
#include "SafariPlist/PlistTreeEditor.hpp"

#include <algorithm>

#include "Platform/Text.hpp"
#include "SafariPlist/BookmarkBridgeError.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"

namespace quorvane {

using namespace safari_keys;

struct PlistTreeEditor::Node {
    // none means the item has no "Children" key. items means an array of dictionaries now held as
    // child nodes. unusable means a "Children" of another type, which is left inside the item and
    // never committed over.
    enum class Children { none, items, unusable };

    // The item dictionary, moved out of its array. Its own "Children" array is left empty by build
    // until commitNode refills it.
    PlistValue item;
    // Null for the root node, for detached nodes and for adopted nodes that have not been inserted
    // yet.
    Node* parent = nullptr;
    std::vector<Node*> children;
    Children state = Children::none;
    // The item had no "Children" and has been given a list.
    bool childrenCreated = false;
    // Set by makeNode. Build numbers each item before descending into its children, so while
    // nothing has been inserted a smaller order means earlier in pre-order.
    std::size_t order = 0;
    // Keep the key texts alive while the index refers to them.
    PlistBytes uuid;
    PlistBytes title;
};

namespace {

// Keys match when canonically equivalent; ASCII is its own canonical form.
std::string keyOfText(std::string_view text) {
    return isAscii(text) ? std::string(text) : canonicalForm(text);
}

// Only string values can match: a missing field or a non-string value never does. `key` must
// already be in keyOfText form.
bool matchesKey(const PlistDictionary& item, std::string_view field, const std::string& key) {
    const PlistValue* value = item.find(field);
    std::optional<std::string_view> text = value != nullptr ? value->string() : std::nullopt;
    if (!text) {
        return false;
    }
    return isAscii(*text) ? *text == key : canonicalForm(*text) == key;
}

// Anything other than an array of dictionaries throws decodingFailed rather than being replaced.
PlistArray& rootItems(PlistDictionary& root) {
    PlistValue* children = root.find(kChildren);
    if (PlistBridge::itemArray(children) == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    return *children->array();
}

// The first item in pre-order that `matches`, entering only "Children" that
// are arrays of dictionaries, as the editor's tree holds them.
template <typename Matches>
std::optional<PlistTreeEditor::Place> firstInPreOrder(PlistArray& items, const Matches& matches) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Unchecked dereference: every array reached here passed rootItems or itemArray as an
        // array of dictionaries.
        PlistDictionary& item = *items[i].dictionary();
        if (matches(item)) {
            return PlistTreeEditor::Place{&items, i};
        }
        PlistValue* children = item.find(kChildren);
        if (PlistBridge::itemArray(children) != nullptr) {
            if (auto found = firstInPreOrder(*children->array(), matches)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The root id is checked before any walk, so an item whose UUID or title equals it is never taken
// as the parent. Otherwise the first pre-order match by UUID or title is used, even when it is no
// folder and a later match is one.
PlistArray& PlistTreeEditor::parentListInPlace(PlistDictionary& root, std::string_view parentId) {
    PlistArray& items = rootItems(root);
    if (parentId == kBookmarkRootId) {
        return items;
    }
    const std::string key = keyOfText(parentId);
    auto place = firstInPreOrder(items, [&](const PlistDictionary& item) {
        return matchesKey(item, kUuid, key) || matchesKey(item, kTitle, key);
    });
    if (!place) {
        throw BookmarkBridgeError::itemNotFound();
    }
    PlistDictionary& folder = *(*place->items)[place->position].dictionary();
    // Items placed under a bookmark would never be shown.
    const PlistValue* type = folder.find(kType);
    if (type == nullptr || type->string() != kTypeList) {
        throw BookmarkBridgeError::itemNotFound();
    }
    PlistValue* children = folder.find(kChildren);
    // A folder without "Children" gets an empty array written into the dictionary now, because the
    // caller inserts into it straight away.
    if (children == nullptr) {
        return *folder.set(kChildren, PlistValue(PlistArray{})).array();
    }
    // Replacing a "Children" value of another type would lose what it holds.
    if (PlistBridge::itemArray(children) == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    return *children->array();
}

// Matches by UUID only, unlike the parent lookups, which also accept titles.
PlistTreeEditor::Place PlistTreeEditor::findItemInPlace(PlistDictionary& root, std::string_view id) {
    PlistArray& items = rootItems(root);
    const std::string key = keyOfText(id);
    auto place =
        firstInPreOrder(items, [&](const PlistDictionary& item) { return matchesKey(item, kUuid, key); });
    if (!place) {
        throw BookmarkBridgeError::itemNotFound();
    }
    return *place;
}

// The root node carries no item of its own. Its children are root_'s items, whose array build
// leaves empty until commit.
PlistTreeEditor::PlistTreeEditor(PlistDictionary& root) : root_(root) {
    PlistValue* children = root.find(kChildren);
    if (PlistBridge::itemArray(children) == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    rootNode_ = &nodes_.emplace_back();
    rootNode_->state = Node::Children::items;
    build(rootNode_, *children->array());
}

PlistTreeEditor::~PlistTreeEditor() {
    if (!committed_) {
        try {
            commit();
        } catch (...) {
            // The dictionary is being dropped by a failed change anyway.
        }
    }
}

PlistDictionary& PlistTreeEditor::itemOf(Node* node) {
    return *node->item.dictionary();
}

PlistTreeEditor::Node* PlistTreeEditor::makeNode(PlistValue item, Node* parent) {
    // nodes_ is a deque, so emplace_back keeps the address of every earlier Node valid for the
    // pointers held in children, parent and the indexes.
    Node* node = &nodes_.emplace_back();
    node->item = std::move(item);
    node->parent = parent;
    node->order = nextOrder_++;
    indexKeys(node);
    return node;
}

// Each item is numbered and then its subtree is built before the next sibling. For root items A
// (with child A1) and B, the orders are A=0, A1=1, B=2.
void PlistTreeEditor::build(Node* parent, PlistArray& items) {
    parent->children.reserve(items.size());
    for (PlistValue& value : items) {
        Node* node = makeNode(std::move(value), parent);
        parent->children.push_back(node);
        takeChildren(node);
    }
    // Drops the moved-from values; commitNode fills this array again.
    items.clear();
}

void PlistTreeEditor::takeChildren(Node* node) {
    PlistValue* children = itemOf(node).find(kChildren);
    if (children == nullptr) {
        node->state = Node::Children::none;
    } else if (PlistBridge::itemArray(children) != nullptr) {
        node->state = Node::Children::items;
        build(node, *children->array());
    } else {
        node->state = Node::Children::unusable;
    }
}

// Texts match when canonically equivalent; ASCII is its own canonical form.
std::string_view PlistTreeEditor::keyOf(std::string_view text) {
    if (isAscii(text)) {
        return text;
    }
    // canonicalKeys_ is a deque, so stored strings never move and the returned view stays valid as
    // an index key. Every non-ASCII lookup appends one more string.
    return canonicalKeys_.emplace_back(canonicalForm(text));
}

// The first node for a key needs no vector allocation. Later nodes go into more, in build order,
// with adopted nodes after them.
void PlistTreeEditor::addCandidate(Index& index, std::string_view key, Node* node) {
    Candidates& candidates = index[key];
    if (candidates.first == nullptr) {
        candidates.first = node;
    } else {
        candidates.more.push_back(node);
    }
}

void PlistTreeEditor::indexKeys(Node* node) {
    const PlistDictionary& item = itemOf(node);
    // Only string values are indexed. The bytes are copied into the node so that the string_view
    // keys point into storage the node owns.
    if (const PlistValue* uuid = item.find(kUuid); uuid != nullptr && uuid->string()) {
        node->uuid = *uuid->bytes();
        addCandidate(byUuid_, keyOf(node->uuid.view()), node);
    }
    if (const PlistValue* title = item.find(kTitle); title != nullptr && title->string()) {
        node->title = *title->bytes();
        addCandidate(byTitle_, keyOf(node->title.view()), node);
    }
}

// Climbs parents toward the root node. A detached or not-yet-inserted node, or any descendant of
// one, reaches a null parent and counts as not attached.
bool PlistTreeEditor::attached(const Node* node) const {
    while (node != rootNode_) {
        if (node->parent == nullptr) {
            return false;
        }
        node = node->parent;
    }
    return true;
}

// Sibling indices from the root down: the second child of the first root item gives {0, 1}. Each
// step costs a linear search among the siblings.
std::vector<std::size_t> PlistTreeEditor::pathOf(const Node* node) const {
    std::vector<std::size_t> path;
    while (node != rootNode_) {
        const auto& siblings = node->parent->children;
        path.push_back(
            static_cast<std::size_t>(std::find(siblings.begin(), siblings.end(), node) - siblings.begin()));
        node = node->parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

bool PlistTreeEditor::before(const Node* a, const Node* b) const {
    if (!orderChanged_) {
        return a->order < b->order;
    }
    // An ancestor's path is a prefix of its descendants' and sorts first.
    return pathOf(a) < pathOf(b);
}

// Keeps the earliest attached node across all lists, ordered by before(). While no insert has
// happened, each list is in build order, so its first attached candidate ends the scan of that
// list. After an insert, every candidate is compared.
PlistTreeEditor::Node* PlistTreeEditor::firstAttached(std::initializer_list<const Candidates*> lists) const {
    Node* best = nullptr;
    for (const Candidates* candidates : lists) {
        if (candidates == nullptr) {
            continue;
        }
        auto consider = [&](Node* node) {
            if (!attached(node)) {
                return false;
            }
            if (best == nullptr || before(node, best)) {
                best = node;
            }
            // In build order the first attached candidate of a list is its earliest.
            return !orderChanged_;
        };
        if (!consider(candidates->first)) {
            for (Node* node : candidates->more) {
                if (consider(node)) {
                    break;
                }
            }
        }
    }
    return best;
}

// UUID and title candidates are merged, and the earliest node in the current tree wins whichever
// field matched.
PlistTreeEditor::Node* PlistTreeEditor::resolveParent(std::string_view parentId) {
    if (parentId == kBookmarkRootId) {
        return rootNode_;
    }
    std::string_view key = keyOf(parentId);
    auto uuidMatch = byUuid_.find(key);
    auto titleMatch = byTitle_.find(key);
    Node* found = firstAttached({uuidMatch != byUuid_.end() ? &uuidMatch->second : nullptr,
                                 titleMatch != byTitle_.end() ? &titleMatch->second : nullptr});
    if (found == nullptr) {
        throw BookmarkBridgeError::itemNotFound();
    }
    // Items placed under a bookmark would never be shown.
    const PlistValue* type = itemOf(found).find(kType);
    if (type == nullptr || type->string() != kTypeList) {
        throw BookmarkBridgeError::itemNotFound();
    }
    // Replacing a "Children" value of another type would lose what it holds.
    if (found->state == Node::Children::unusable) {
        throw BookmarkBridgeError::decodingFailed();
    }
    // Only marked here; commitNode creates the array for a folder marked this way.
    if (found->state == Node::Children::none) {
        found->state = Node::Children::items;
        found->childrenCreated = true;
    }
    return found;
}

PlistTreeEditor::Node* PlistTreeEditor::findItem(std::string_view id) {
    auto match = byUuid_.find(keyOf(id));
    Node* found = match != byUuid_.end() ? firstAttached({&match->second}) : nullptr;
    if (found == nullptr) {
        throw BookmarkBridgeError::itemNotFound();
    }
    return found;
}

// The node must have a parent. It stays in nodes_ and in the indexes, where attached() filters it
// out.
void PlistTreeEditor::detach(Node* node) {
    auto& siblings = node->parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), node));
    node->parent = nullptr;
}

// With 3 children, an index of -5 puts the node first and 9 puts it last. Every insert, including
// append, sets orderChanged_ because build order no longer matches pre-order.
void PlistTreeEditor::insert(Node* parent, std::int64_t index, Node* node) {
    const auto length = static_cast<std::int64_t>(parent->children.size());
    const std::int64_t position = std::clamp<std::int64_t>(index, 0, length);
    parent->children.insert(parent->children.begin() + position, node);
    node->parent = parent;
    orderChanged_ = true;
}

void PlistTreeEditor::append(Node* parent, Node* node) {
    insert(parent, static_cast<std::int64_t>(parent->children.size()), node);
}

// Indexed at once with a fresh order, and its own children taken into nodes. It has no parent
// until insert or append, so lookups skip it.
PlistTreeEditor::Node* PlistTreeEditor::adopt(PlistValue item) {
    Node* node = makeNode(std::move(item), nullptr);
    takeChildren(node);
    return node;
}

// Works in post-order: each child's list is rebuilt before its item is moved into the parent's
// array. Nodes in the none or unusable state are left as they are.
void PlistTreeEditor::commitNode(Node* node) {
    if (node->state != Node::Children::items) {
        return;
    }
    PlistArray items;
    items.reserve(node->children.size());
    for (Node* child : node->children) {
        commitNode(child);
        items.push_back(std::move(child->item));
    }
    // The constructor verified that this is an array.
    if (node == rootNode_) {
        *root_.find(kChildren)->array() = std::move(items);
    } else if (node->childrenCreated) {
        itemOf(node).set(kChildren, PlistValue(std::move(items)));
    } else {
        *itemOf(node).find(kChildren)->array() = std::move(items);
    }
}

// committed_ is set first, so a throw inside commitNode does not lead the destructor to commit the
// half-moved items again.
void PlistTreeEditor::commit() {
    if (committed_) {
        return;
    }
    committed_ = true;
    commitNode(rootNode_);
}

}  // namespace quorvane
