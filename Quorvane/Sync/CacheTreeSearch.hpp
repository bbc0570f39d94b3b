#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

// The searches of "get" and "getChildren" through the bookmark cache's tree.
// A large cache is searched straight from its bytes, without building the
// document: one validating pass finds the answer, and only the nodes it
// answers with are built. The same search runs over a parsed tree, so both
// readings answer alike, duplicate keys (the last one holds) included.

// One node object of the cache's "tree", with what the searches look at.
inline constexpr std::uint64_t kUnknownOffset = std::uint64_t(-1);

struct CacheOutlineNode {
    // When it was read from the bytes: the node's place among the objects of
    // the text in document order, 0 being the document itself.
    std::uint32_t object = 0;
    // Where its text starts (its "{"), when the pass could tell; else
    // kUnknownOffset, and the node is found again by `object`.
    std::uint64_t offset = kUnknownOffset;
    // Whether its "id" is a text canonically equal to the one searched for:
    // ids carry titles ("gen-" + title + "-" + url), so they match when
    // canonically equivalent, as every other text does.
    bool idMatches = false;
    // Whether "children" held a list of objects (perhaps empty); they are the
    // nodes in [childrenBegin, childrenEnd), each followed by its descendants.
    bool hasChildren = false;
    // Whether that list had any element.
    bool childrenNonEmpty = false;
    std::uint32_t childrenBegin = 0;
    std::uint32_t childrenEnd = 0;
    // One past the node's last descendant.
    std::uint32_t end = 0;
};

// The nodes of "tree" in document order: a node comes before its
// descendants. Nodes that belong to no tree (the elements of a "children"
// list that was not all objects, or of a key given twice) may lie in between;
// they are in no node's range and are never reached. Read from the bytes, a
// node whose id does not match and under which no kept node lies is left
// out, as neither search can answer with it or through it: a hundred
// thousand nodes would cost more memory to hold than the pass takes.
struct CacheOutline {
    std::vector<CacheOutlineNode> nodes;
    // The node objects, one for each node, when taken from a parsed tree.
    std::vector<const json::object*> raw;
    // The elements of "tree".
    std::uint32_t rootsBegin = 0;
    std::uint32_t rootsEnd = 0;
};

// Reads the outline from the bytes of "bookmarks-cache.json" (`bytes` long,
// as far as known) in one pass that checks the whole text as parseJson does.
// Nothing where the parsed document would be no object or have no "tree"
// list of objects.
std::optional<CacheOutline> readCacheOutline(const JsonTextReader& data, const CanonicalTextMatcher& id);
// The same outline taken from a parsed "tree" list of objects.
CacheOutline collectCacheOutline(const json::array& tree, const CanonicalTextMatcher& id);

// Depth first in pre-order: the first node whose id matches.
std::optional<std::uint32_t> findOutlineNode(const CacheOutline& outline);
// Depth first over each list in order: the first node whose id matches
// answers with its children (none, when it has no list of objects); a search
// through a node's children that answers nothing (or an empty list) lets the
// search go on with the node's next sibling. The node whose children answer,
// or nothing when the answer is an empty list.
std::optional<std::uint32_t> findOutlineParent(const CacheOutline& outline);

// The node with the id and its whole subtree, read from the cache's bytes;
// nothing when the cache has no such node or no usable tree.
std::optional<json::object> findCacheNode(const JsonTextReader& data, std::string_view id);
// The children of the node with the id, read from the cache's bytes.
json::array findCacheChildren(const JsonTextReader& data, std::string_view parentId);

// The same searches over a parsed "tree" list of objects.
const json::object* findCacheNode(const json::array& tree, std::string_view id);
json::array findCacheChildren(const json::array& tree, std::string_view parentId);

}  // namespace quorvane
