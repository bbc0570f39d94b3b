#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/PropertyList.hpp"

namespace quorvane {

// Changes the item tree of a bookmarks file's root dictionary. The items are
// taken into nodes with fixed addresses and indexed by UUID and by title once,
// so that a batch of thousands of changes finds each item without walking the
// whole tree again; every lookup still gives the first match in pre-order of
// the tree as it stands at that moment. commit() (or the destructor) puts the
// tree back into the dictionary.
class PlistTreeEditor {
  public:
    struct Node;

    // Throws BookmarkBridgeError::decodingFailed when the root's "Children" is
    // not an array of dictionaries.
    explicit PlistTreeEditor(PlistDictionary& root);
    ~PlistTreeEditor();
    PlistTreeEditor(const PlistTreeEditor&) = delete;
    PlistTreeEditor& operator=(const PlistTreeEditor&) = delete;

    // The list that receives items for `parentId`: the root's for "root____",
    // else that of the first item whose UUID or "Title" equals it. Throws
    // itemNotFound when none matches or the match is no folder, and
    // decodingFailed when its "Children" is of another type (it is never replaced).
    Node* resolveParent(std::string_view parentId);
    // The first item whose UUID equals `id`. Throws itemNotFound.
    Node* findItem(std::string_view id);

    // Takes the item and its subtree out of its list.
    void detach(Node* node);
    // Inserts before the item at the clamped position (0 below, the end above);
    // the position counts every item of the list, shown or not.
    void insert(Node* parent, std::int64_t index, Node* node);
    void append(Node* parent, Node* node);
    // A node for a new item, indexed, not yet in the tree.
    Node* adopt(PlistValue item);

    static PlistDictionary& itemOf(Node* node);

    void commit();

    // Single changes need no nodes and indexes for the whole tree: one walk
    // finds the item in place, by the same rules as the lookups above on a
    // tree not changed yet. Each throws as its counterpart does, and
    // decodingFailed when the root's "Children" is not an array of dictionaries.
    struct Place {
        PlistArray* items;
        std::size_t position;
    };
    // The list of resolveParent(), given to the folder when it had none.
    static PlistArray& parentListInPlace(PlistDictionary& root, std::string_view parentId);
    // Where findItem()'s item stands.
    static Place findItemInPlace(PlistDictionary& root, std::string_view id);

  private:
    struct Candidates {
        Node* first = nullptr;
        std::vector<Node*> more;
    };
    using Index = std::unordered_map<std::string_view, Candidates>;

    Node* makeNode(PlistValue item, Node* parent);
    void build(Node* parent, PlistArray& items);
    void takeChildren(Node* node);
    void indexKeys(Node* node);
    std::string_view keyOf(std::string_view text);
    static void addCandidate(Index& index, std::string_view key, Node* node);
    Node* firstAttached(std::initializer_list<const Candidates*> lists) const;
    bool attached(const Node* node) const;
    bool before(const Node* a, const Node* b) const;
    std::vector<std::size_t> pathOf(const Node* node) const;
    void commitNode(Node* node);

    PlistDictionary& root_;
    std::deque<Node> nodes_;
    Node* rootNode_ = nullptr;
    Index byUuid_;
    Index byTitle_;
    std::deque<std::string> canonicalKeys_;
    std::size_t nextOrder_ = 0;
    // Until something is inserted, build order is pre-order.
    bool orderChanged_ = false;
    bool committed_ = false;
};

}  // namespace quorvane
