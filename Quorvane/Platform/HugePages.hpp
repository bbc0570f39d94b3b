#pragma once

#include <cstddef>

#include "Platform/StatelessAllocator.hpp"

namespace quorvane {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Memory for a large buffer that is filled at once. Below a huge page's size
// it is operator new's; from there on it is mapped on its own, untouched and
// starting on a huge-page boundary: a buffer that starts anywhere has a
// stretch at each end that no huge page can back, up to 4 MiB of pages
// faulted in one by one. Freed with the size it was asked for, and handed
// back to the system at once.
void* allocateHugePageAligned(std::size_t bytes);
void freeHugePageAligned(void* memory, std::size_t bytes) noexcept;
// The bytes mapped this way now, for counting memory beside the allocator's.
std::size_t hugePageAlignedMappedBytes();

// For the large vectors of work that fills them at once.
template <typename T>
using HugePageAlignedAllocator = StatelessAllocator<T, allocateHugePageAligned, freeHugePageAligned>;

// Has the kernel give a buffer that is about to be filled whole its pages now,
// in one call, rather than one page fault per 4 KiB as it is first written:
// where a fault is dear (a virtual machine's, several microseconds each) the
// faults of a few megabytes cost more than filling them. Only for a buffer
// sized to what it will hold: every page asked for becomes resident. Pages
// already there are left as they are; without the kernel's support (before
// Linux 5.14) nothing happens and the buffer fills as before.
void populateForFilling(const void* data, std::size_t bytes);

// Asks the kernel to back a large buffer with huge pages while it is filled,
// and withdraws the request when the filling is over (at the end of the
// scope). A fresh buffer of tens of megabytes otherwise takes one page fault
// (and one zeroed page) per 4 KiB as it is first written, which costs more
// than filling it. Only whole 2 MiB stretches inside the buffer are affected;
// small buffers, and systems without transparent huge pages, are left as they
// are. Never fails: the advice is only advice.
//
// The request must not outlive the filling: it marks the address range, not
// the buffer. Once the buffer is freed, the allocator may keep that range for
// other blocks or hand its pages back; with the mark left on it, the kernel's
// background collapsing would fill it with whole huge pages again, memory the
// process does not use, resident for as long as it runs. The pages the
// buffer got while filling stay with it.
class HugePagesWhileFilling {
  public:
    HugePagesWhileFilling(const void* data, std::size_t bytes) { request(data, bytes); }
    ~HugePagesWhileFilling() { withdraw(); }
    HugePagesWhileFilling(const HugePagesWhileFilling&) = delete;
    HugePagesWhileFilling& operator=(const HugePagesWhileFilling&) = delete;

    // The buffer moved (it was allocated anew): the request follows it.
    void reset(const void* data, std::size_t bytes) {
        withdraw();
        request(data, bytes);
    }

  private:
    void request(const void* data, std::size_t bytes);
    void withdraw();

    void* begin_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace quorvane
