#include "Platform/ProcessMemory.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace quorvane {

namespace {

// Threads beyond this share arenas; the engine's threads seldom allocate at once.
constexpr int kArenas = 2;

}  // namespace

void configureAllocatorForLongRun() {
    ::mallopt(M_ARENA_MAX, kArenas);
    // Fixed thresholds: glibc would otherwise raise them after the first large
    // block is freed, so that later ones stay resident in the arenas.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kAllocatorMapThreshold));
}

void releaseFreedMemory() {
    ::malloc_trim(0);
}

AllocatorStatistics allocatorStatistics() {
    const struct mallinfo2 info = ::mallinfo2();
    return AllocatorStatistics{.inUse = info.uordblks + info.hblkhd,
                               .mapped = info.hblkhd,
                               .free = info.fordblks,
                               .releasable = info.keepcost};
}

std::optional<std::size_t> residentAnonymousBytes(std::optional<pid_t> pid) {
    std::ifstream status(pid ? "/proc/" + std::to_string(*pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stoull(line.substr(8)) * 1024;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane
