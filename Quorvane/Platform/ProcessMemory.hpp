#pragma once

#include <cstddef>
#include <optional>

#include <sys/types.h>

namespace quorvane {

// The allocator's policy for a process that runs for the whole login and
// reads a large file over and over. By default each short-lived thread can
// get an allocator arena of its own, large blocks come from those arenas once
// one of them was freed, and what a pass frees stays resident afterwards.
// This keeps few arenas, takes large blocks straight from the system (so
// freeing one gives it back) and lets releaseFreedMemory() return the rest.
// Called once, first thing in main, before any thread starts.
void configureAllocatorForLongRun();

// Blocks from this size on are mapped on their own and unmapped when freed:
// the file's bytes, the encoded cache, the large vectors of a tree.
inline constexpr std::size_t kAllocatorMapThreshold = 256 * 1024;

// Hands the free pages of every arena back to the system. Costs a walk of the
// free lists: for the release thread, after it freed something large.
void releaseFreedMemory();

// What the allocator holds, over all its arenas.
struct AllocatorStatistics {
    // Given out and not freed: in the arenas, and mapped on their own.
    std::size_t inUse = 0;
    std::size_t mapped = 0;
    // Free in the arenas: kept for later requests, resident unless handed back.
    std::size_t free = 0;
    // Of that, what lies at the top of the main arena and a trim would return at once.
    std::size_t releasable = 0;
};
AllocatorStatistics allocatorStatistics();

// The anonymous resident memory (RssAnon) of process `pid`, this one by
// default; nothing when unknown (or the process is gone).
std::optional<std::size_t> residentAnonymousBytes(std::optional<pid_t> pid = std::nullopt);

}  // namespace quorvane
