#include "Platform/HugePages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quorvane {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

}  // namespace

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
