#pragma once

namespace quorvane {

// The allocator's policy for a process that runs for the whole login and
// reads a large file over and over. By default each short-lived thread can
// get an allocator arena of its own, large blocks come from those arenas once
// one of them was freed, and what a pass frees stays resident afterwards.
// This keeps few arenas, takes large blocks straight from the system (so
// freeing one gives it back) and lets releaseFreedMemory() return the rest.
// Called once, first thing in main, before any thread starts.
void configureAllocatorForLongRun();

// Hands the free pages of every arena back to the system. Costs a walk of the
// free lists: for the release thread, after it freed something large.
void releaseFreedMemory();

}  // namespace quorvane
