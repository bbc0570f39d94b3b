#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane {

// Adds up the heap memory that parts of the process hold, for the memory
// report a developer asks the running application for. An allocation counts
// as the chunk the allocator hands out for it (header and alignment
// included); an allocation several holders share counts once, with the first
// part that names it. Node tables are counted from their sizes, so the
// figures are close estimates rather than the allocator's own books.
class HeldBytes {
  public:
    // The chunk glibc's allocator takes for a request of `bytes`, as the
    // application configures it (blocks from 256 KiB on mapped on their own).
    static std::size_t chunk(std::size_t bytes);

    std::size_t total() const { return total_; }

    // One allocation of `bytes` requested (nothing for none).
    void allocation(std::size_t bytes) {
        if (bytes > 0) {
            total_ += chunk(bytes);
        }
    }
    // `count` allocations of `bytes` each.
    void allocations(std::size_t count, std::size_t bytes) {
        if (bytes > 0) {
            total_ += count * chunk(bytes);
        }
    }
    // An allocation the holders share, given by its start: counted at its
    // real size the first time it is met, and never again.
    void sharedAllocation(const void* start);
    // Whether `object` is met for the first time: its holders count what it
    // holds only then.
    bool firstVisit(const void* object);

    template <typename T>
    void vector(const std::vector<T>& elements) {
        allocation(elements.capacity() * sizeof(T));
    }
    void string(const std::string& text) {
        // Short texts live inside the string itself.
        if (text.capacity() > 15) {
            allocation(text.capacity() + 1);
        }
    }
    // A node-based set or map: a node per element, what each element holds
    // outside the node is left to the caller.
    template <typename Key, typename Compare, typename Allocator>
    void tree(const std::set<Key, Compare, Allocator>& set) {
        allocations(set.size(), kTreeNodeHeader + sizeof(Key));
    }
    template <typename Key, typename Value, typename Compare, typename Allocator>
    void tree(const std::map<Key, Value, Compare, Allocator>& map) {
        allocations(map.size(), kTreeNodeHeader + sizeof(typename std::map<Key, Value>::value_type));
    }
    // An open-addressing table (Boost's flat containers): one allocation of
    // its slots and their group metadata; what the elements hold outside
    // their slots is left to the caller.
    template <typename Table>
    void flatTable(const Table& table) {
        const std::size_t slots = table.bucket_count();
        if (slots > 0) {
            allocation(slots * sizeof(typename Table::value_type) + (slots / 15 + 1) * 16);
        }
    }
    // A JSON value with everything below it (default storage assumed).
    void json(const json::value& value);
    void json(const json::object& object);

  private:
    // Colour, parent and two children of a red-black tree node.
    static constexpr std::size_t kTreeNodeHeader = 32;

    std::size_t total_ = 0;
    std::unordered_set<const void*> seen_;
    // The last shared allocation met: texts of one block come in runs.
    const void* last_ = nullptr;
};

}  // namespace quorvane
