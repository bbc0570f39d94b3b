#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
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
class Index {
  public:
    struct Entry {
        std::string_view key;
        std::uint64_t hash = 0;
        IndexedItem item;
    };

    // The entry under a key; a replaced entry keeps its place.
    const IndexedItem* find(std::string_view key) const;
    const Entry* findEntry(std::string_view key, std::uint64_t hash) const;
    // Stores `item` under `key`, replacing what was there.
    void set(std::string_view key, IndexedItem item);
    void reserve(std::size_t count);

    // Keys in the order they first appeared (depth-first pre-order), so that
    // results come out in tree order.
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

    // Keeps a key whose id was not in canonical form; the view stays valid.
    std::string_view keep(std::string key) { return canonicalKeys_.emplace_back(std::move(key)); }

    static std::uint64_t hashOf(std::string_view key);

  private:
    // The entry's position + 1, or 0 when the key is absent.
    std::size_t locate(std::string_view key, std::uint64_t hash) const;
    void rehash(std::size_t capacity);

    std::vector<Entry> entries_;
    // Open addressing over entries_ (see slotOf).
    std::vector<std::uint64_t> table_;
    std::deque<std::string> canonicalKeys_;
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

// As `diff` over two trees, over their indexes (a caller that compares each
// tree with the next indexes each tree once).
DiffResult diff(const Index& oldIndex, const Index& newIndex, const std::set<std::string>& echoIds);

// What changed from `oldTree` to `newTree`. An id in `echoIds` gives no change;
// it is reported as consumed when either tree holds it.
DiffResult diff(const std::vector<BookmarkNode>& oldTree, const std::vector<BookmarkNode>& newTree,
                const std::set<std::string>& echoIds);

}  // namespace BookmarkDiffEngine

}  // namespace quorvane
