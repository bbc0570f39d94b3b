/*
 * Estimates the heap bytes a part of the process holds. Each request is turned into the chunk size
 * the allocator would hand out for it, and JSON values are walked for every allocation beneath
 * them. sharedAllocation and firstVisit draw on one set of pointers already met.
 */
#include "Platform/HeldBytes.hpp"

#include <malloc.h>

#include <algorithm>

#include "Platform/ProcessMemory.hpp"

namespace quorvane {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMinimumChunk = 32;

}  // namespace

// Small requests get 8 bytes of header, are rounded up to a multiple of 16 and never go below 32.
// For example, 100 bytes gives (108 + 15) & ~15 = 112, and 10 bytes gives 32 through the minimum.
std::size_t HeldBytes::chunk(std::size_t bytes) {
    if (bytes >= kAllocatorMapThreshold) {
        // A mapping of its own: the request with a header, in whole pages.
        return (bytes + 16 + kPage - 1) / kPage * kPage;
    }
    return std::max(kMinimumChunk, (bytes + 8 + 15) & ~std::size_t(15));
}

void HeldBytes::sharedAllocation(const void* start) {
    // A null start counts nothing, and last_ skips the set lookup when the same block comes up
    // several times in a row.
    if (start == nullptr || start == last_) {
        return;
    }
    last_ = start;
    if (seen_.insert(start).second) {
        // Only ever given starts of live allocations, so the allocator knows their size.
        total_ += ::malloc_usable_size(const_cast<void*>(start)) + 8;
    }
}

bool HeldBytes::firstVisit(const void* object) {
    return object != nullptr && seen_.insert(object).second;
}

// Scalars, and strings of up to 14 characters, add nothing; arrays and strings count their
// reserved capacity, not their size.
void HeldBytes::json(const json::value& value) {
    switch (value.kind()) {
        case json::kind::object:
            json(value.get_object());
            break;
        case json::kind::array: {
            const json::array& array = value.get_array();
            allocation(array.capacity() * sizeof(json::value) + 16);
            for (const json::value& element : array) {
                json(element);
            }
            break;
        }
        case json::kind::string: {
            // Short texts live inside the value.
            const json::string& text = value.get_string();
            if (text.size() > 14) {
                allocation(text.capacity() + 16);
            }
            break;
        }
        default:
            break;
    }
}

void HeldBytes::json(const json::object& object) {
    // An object with no capacity has neither a table nor entries to count.
    if (object.capacity() == 0) {
        return;
    }
    allocation(object.capacity() * sizeof(json::key_value_pair) + 16);
    for (const json::key_value_pair& entry : object) {
        allocation(entry.key().size() + 1);
        json(entry.value());
    }
}

}  // namespace quorvane
