#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvane {

// An allocator whose memory comes from two functions that take and give back
// a number of bytes: for a container whose memory is not the heap's, or not
// only. Every instance is the same, so containers move their memory freely.
template <typename T, void* (*Allocate)(std::size_t), void (*Free)(void*, std::size_t) noexcept>
class StatelessAllocator {
  public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = StatelessAllocator<U, Allocate, Free>;
    };

    StatelessAllocator() noexcept = default;
    template <typename U>
    StatelessAllocator(const StatelessAllocator<U, Allocate, Free>&) noexcept {}

    T* allocate(std::size_t count) {
        // Room left for what the functions add to it.
        if (count > SIZE_MAX / 2 / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(Allocate(count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept { Free(memory, count * sizeof(T)); }

    template <typename U>
    bool operator==(const StatelessAllocator<U, Allocate, Free>&) const noexcept {
        return true;
    }
};

}  // namespace quorvane
