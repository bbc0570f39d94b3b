#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Join/SafariJoinAdapterError.hpp"
#include "Join/SharedText.hpp"
#include "Platform/Json.hpp"

namespace quorvane {

// One node object of the cached tree with what the join reads of it.
struct CacheTreeNode {
    // The node object, when the tree was read from a parsed document.
    const json::object* raw = nullptr;
    // Each "" when missing or not a text.
    SharedText id;
    SharedText title;
    SharedText url;
    // Whether "children" held a list of objects (perhaps empty); they are
    // then the nodes in [childrenBegin, childrenEnd), each followed by its own
    // descendants.
    bool hasChildren = false;
    std::uint32_t childrenBegin = 0;
    std::uint32_t childrenEnd = 0;
    // One past the node's last descendant.
    std::uint32_t end = 0;

    bool isBookmark() const { return !url.empty(); }
};

// The nodes of the cache's "tree" in document order: a node comes before its
// descendants. Nodes that belong to no tree (the elements of a "children"
// list that was not all objects, or of a key given twice) may lie in between;
// they are in no node's range and are never reached.
struct CacheTree {
    std::vector<CacheTreeNode> nodes;
    // The elements of "tree".
    std::uint32_t rootsBegin = 0;
    std::uint32_t rootsEnd = 0;
};

// Reads the tree straight from the bytes of "bookmarks-cache.json", without
// building the whole document: a text that is not one JSON object is
// `plistCacheMissing`, one without a "tree" list of objects
// `plistCacheMalformed` (throws SafariJoinAdapterException). Duplicate keys
// count as the parsed document has them: the last one holds.
CacheTree readCacheTree(std::string_view data, SharedTextArena& texts);

// The same nodes, read from a parsed "tree" list, or from one node object.
CacheTree collectCacheTree(const json::array& tree, SharedTextArena& texts);
CacheTree collectCacheTree(const json::object& node, SharedTextArena& texts);

}  // namespace quorvane
