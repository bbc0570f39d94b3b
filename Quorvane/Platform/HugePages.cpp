#include "Platform/HugePages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace quorvane {

namespace {

constexpr std::uintptr_t kHugePage = kHugePageBytes;

std::atomic<std::size_t> mappedBytes{0};

std::size_t wholePages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

// Mapped on its own, as the allocator maps large blocks when it does: memory
// the allocator kept from earlier blocks may hold a stretch already touched
// page by page, which no huge page can back any more.
void* allocateHugePageAligned(std::size_t bytes) {
    if (bytes < kHugePageBytes) {
        return ::operator new(bytes);
    }
    const std::size_t length = wholePages(bytes);
    if (length > SIZE_MAX - kHugePage) {
        throw std::bad_alloc();
    }
    void* mapping =
        mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) {
        munmap(mapping, aligned - start);
    }
    if (const std::uintptr_t end = start + length + kHugePage; end > aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    }
    mappedBytes.fetch_add(length, std::memory_order_relaxed);
    return reinterpret_cast<void*>(aligned);
}

void freeHugePageAligned(void* memory, std::size_t bytes) noexcept {
    if (bytes < kHugePageBytes) {
        ::operator delete(memory);
        return;
    }
    const std::size_t length = wholePages(bytes);
    munmap(memory, length);
    mappedBytes.fetch_sub(length, std::memory_order_relaxed);
}

std::size_t hugePageAlignedMappedBytes() {
    return mappedBytes.load(std::memory_order_relaxed);
}

void populateForFilling(const void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = start & ~(page - 1);
    const std::uintptr_t end = (start + bytes + page - 1) & ~(page - 1);
    if (data != nullptr && bytes > 0) {
        // Only advice: a buffer the kernel cannot populate faults in as it fills.
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

void HugePagesWhileFilling::request(const void* data, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (data == nullptr || end <= begin) {
        return;
    }
    // The answers do not matter: without huge pages the buffer simply fills as before.
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0) {
        begin_ = reinterpret_cast<void*>(begin);
        length_ = end - begin;
    }
}

void HugePagesWhileFilling::withdraw() {
    if (begin_ != nullptr) {
        (void)madvise(begin_, length_, MADV_NOHUGEPAGE);
        begin_ = nullptr;
        length_ = 0;
    }
}

}  // namespace quorvane
