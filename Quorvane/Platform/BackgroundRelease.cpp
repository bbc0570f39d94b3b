#include "Platform/BackgroundRelease.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Platform/ProcessMemory.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

namespace {

// Work that frees much does so in bursts, on several threads: the pages go
// back once the requests have been quiet for this long.
constexpr auto kQuietBeforeReturn = std::chrono::milliseconds(300);

SerialQueue& releaseQueue() {
    // Lives as long as the process: values may still be handed over at exit.
    static SerialQueue* queue = new SerialQueue("app.quorvane.release");
    return *queue;
}

}  // namespace

void runOnReleaseThread(std::function<void()> task) {
    releaseQueue().async(std::move(task));
}

void returnFreedMemorySoon() {
    static std::atomic<std::uint64_t> requests{0};
    const std::uint64_t number = requests.fetch_add(1, std::memory_order_relaxed) + 1;
    // Runs after the releases already queued; only the last request of a burst walks the free lists.
    releaseQueue().asyncAfter(kQuietBeforeReturn, [number] {
        if (requests.load(std::memory_order_relaxed) == number) {
            releaseFreedMemory();
        }
    });
}

}  // namespace quorvane
