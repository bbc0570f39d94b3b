#pragma once

// The memory behind PlistBytes and parsed property lists: for the property-list
// codec only, not for other users of the value tree.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "Platform/HugePages.hpp"
#include "Platform/PropertyList.hpp"

namespace quorvane {

struct PlistChunk {
    PlistChunk* next;
    // Its size, this header included, to free it with.
    std::size_t bytes;
};

// Counted memory shared by values: either one text allocated with it, or an
// arena's chunks.
struct PlistBlock {
    std::atomic<std::uint64_t> references;
    PlistChunk* chunks = nullptr;

    void retain() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    void release(std::uint64_t count = 1) noexcept {
        if (references.fetch_sub(count, std::memory_order_acq_rel) == count) {
            destroy();
        }
    }
    void destroy() noexcept;
};

// Memory of one parsed property list. Texts and dictionaries are placed in
// large chunks freed together once no value uses them, so reading a file costs
// a few allocations instead of two per node, and freeing its tree counts no
// references of single texts: a parsed dictionary holds one counted reference
// and borrows its keys and texts under it.
//
// References handed out while reading are counted against a reservation taken
// at once, so reading costs no atomic operation per value; the destructor
// gives back what was not handed out.
class PlistArena {
  public:
    using Text = PlistBytes::Rep*;

    PlistArena();
    ~PlistArena();
    PlistArena(const PlistArena&) = delete;
    PlistArena& operator=(const PlistArena&) = delete;

    // For a reader that knows it will place about `bytes`: from a megabyte
    // on, the amount is placed in chunks of whole huge pages from the start,
    // each taking them while it fills, since faulting in fresh 4 KiB pages one
    // by one costs more than filling them. Such chunks are mapped afresh
    // each time; smaller ones come from the allocator.
    void expect(std::size_t bytes);

    // The bytes copied into the arena; nullptr for no bytes.
    Text copy(std::string_view bytes) {
        if (bytes.empty()) {
            return nullptr;
        }
        Text text =
            new (allocate(sizeof(PlistBytes::Rep) + bytes.size())) PlistBytes::Rep{block_, bytes.size()};
        std::memcpy(text->data(), bytes.data(), bytes.size());
        return text;
    }

    static std::string_view view(Text text) {
        return text == nullptr ? std::string_view() : std::string_view(text->data(), text->size);
    }

    // The bytes as a value of their own, counted.
    PlistBytes owned(Text text) {
        PlistBytes bytes;
        if (text != nullptr) {
            count();
            bytes.bits_ = reinterpret_cast<std::uintptr_t>(text);
        }
        return bytes;
    }

    // The bytes uncounted: only to be put into a dictionary of this arena with append().
    static PlistBytes borrowed(Text text) {
        PlistBytes bytes;
        if (text != nullptr) {
            bytes.bits_ = reinterpret_cast<std::uintptr_t>(text) | PlistBytes::kBorrowed;
        }
        return bytes;
    }

    // Where the bytes are kept, for prefetching them.
    static const void* location(const PlistBytes& bytes) { return bytes.rep(); }

    // A string or data value of the bytes, borrowed (see borrowed()) or counted.
    PlistValue bytesValue(PlistType type, Text text, bool borrow);

    // An empty dictionary living in the arena, with room for `capacity`
    // entries: counted, or uncounted to be put into a dictionary of this arena
    // with append().
    PlistValue dictionary(std::size_t capacity, bool counted);

    // Adds the key at the end of a dictionary made by dictionary(), keeping a
    // borrowed value borrowed; false, with nothing changed, when the key exists.
    static bool append(PlistDictionary& dictionary, Text key, PlistValue&& value);

  private:
    friend void* allocatePlistEntries(std::size_t bytes);

    // Enough for texts and dictionaries; chunks start at this alignment too.
    static constexpr std::size_t kAlignment = alignof(void*);
    static_assert(alignof(PlistBytes::Rep) <= kAlignment && alignof(PlistDictionary) <= kAlignment &&
                  sizeof(PlistChunk) % kAlignment == 0);

    static constexpr std::uint64_t kReservation = std::uint64_t{1} << 62;

    void count() {
        if (++handedOut_ >= kReservation) {
            throw std::length_error("too many property-list values");
        }
    }

    void* allocate(std::size_t size) {
        size = (size + kAlignment - 1) & ~(kAlignment - 1);
        if (size > left_) {
            return allocateSlow(size);
        }
        void* result = cursor_;
        cursor_ += size;
        left_ -= size;
        return result;
    }
    void* allocateSlow(std::size_t size);

    PlistBlock* block_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::size_t nextChunk_ = 0;
    std::size_t largestChunk_;
    std::uint64_t handedOut_ = 0;
    // Whether chunks take huge pages, and the request for the one filling.
    bool hugeChunks_ = false;
    HugePagesWhileFilling filling_{nullptr, 0};
};

}  // namespace quorvane
