#pragma once

#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SafariPlist/BookmarkNode.hpp"
#include "Sync/BookmarkChange.hpp"

namespace quorvane {

// Compares two bookmark trees and names their differences, leaving out the
// ids the application itself just wrote (the echo ids). Works only on its
// arguments; nothing is kept between calls.
namespace BookmarkDiffEngine {

struct IndexedItem {
    const BookmarkNode* node = nullptr;
    // The id of the node's parent in the indexed tree; null when it was
    // indexed without one.
    const std::string* parentId = nullptr;
};

// Every node of a tree by id. Ids compare as texts, so canonically equivalent
// ids are one key. The index points into the tree it was built from, which
// must outlive it.
struct Index {
    std::unordered_map<std::string_view, IndexedItem> items;
    // Keys in the order they first appeared (depth-first pre-order), so that
    // results come out in tree order.
    std::vector<std::string_view> order;
    // Storage for keys whose id was not in canonical form.
    std::deque<std::string> canonicalKeys;

    const IndexedItem* find(std::string_view key) const;
};

struct DiffResult {
    // Created changes, then removed ones, then updated and moved ones.
    std::vector<BookmarkChange> changes;
    // The echo ids the comparison met, in canonical form.
    std::set<std::string> consumedEchoUUIDs;
};

// The key an id is indexed and matched under: its canonical form.
std::string idKey(std::string_view id);

// Adds `nodes` and everything below them to `map`, each under its id with the
// given parent id. A later node with an id already present replaces it. The
// root "root____" itself is left out; its children get it as their parent.
void index(const std::vector<BookmarkNode>& nodes, const std::string* parentId, Index& map);

// What changed from `oldTree` to `newTree`. An id in `echoIds` gives no change;
// it is reported as consumed when either tree holds it.
DiffResult diff(const std::vector<BookmarkNode>& oldTree, const std::vector<BookmarkNode>& newTree,
                const std::set<std::string>& echoIds);

}  // namespace BookmarkDiffEngine

}  // namespace quorvane
