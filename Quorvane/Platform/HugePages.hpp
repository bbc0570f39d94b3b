#pragma once

#include <cstddef>

namespace quorvane {

// Asks the kernel to back a large buffer that is about to be filled with huge
// pages. A fresh buffer of tens of megabytes otherwise takes one page fault
// (and one zeroed page) per 4 KiB as it is first written, which costs more
// than filling it. Only whole 2 MiB stretches inside the buffer are affected;
// small buffers, and systems without transparent huge pages, are left as they
// are. Never fails: the advice is only advice.
void adviseHugePages(const void* data, std::size_t bytes);

}  // namespace quorvane
