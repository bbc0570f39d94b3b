#include "Platform/BackgroundRelease.hpp"

#include <unistd.h>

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

struct ReleaseQueue {
    // Lives as long as the process: values may still be handed over at exit.
    SerialQueue* queue = new SerialQueue("app.quorvane.release");
    pid_t owner = ::getpid();
};

// The release thread, or nothing in a child forked after it started: the
// thread does not exist there, and its queue's lock may have been taken at
// the moment of the fork, never to be given back.
SerialQueue* releaseQueue() {
    static ReleaseQueue release;
    return release.owner == ::getpid() ? release.queue : nullptr;
}

// Counts the requests to hand memory back: a return waiting on the release
// thread runs only if no later one was asked for meanwhile.
std::atomic<std::uint64_t> returnRequests{0};

}  // namespace

void runOnReleaseThread(std::function<void()> task) {
    if (SerialQueue* queue = releaseQueue()) {
        queue->async(std::move(task));
    } else {
        task();
    }
}

void returnFreedMemorySoon() {
    const std::uint64_t number = returnRequests.fetch_add(1, std::memory_order_relaxed) + 1;
    // Runs after the releases already queued; only the last request of a burst walks the free lists.
    SerialQueue* queue = releaseQueue();
    if (queue == nullptr) {
        return;
    }
    queue->asyncAfter(kQuietBeforeReturn, [number] {
        if (returnRequests.load(std::memory_order_relaxed) == number) {
            releaseFreedMemory();
        }
    });
}

void returnFreedMemoryNow() {
    // Supersedes every return already asked for: none of them runs later.
    returnRequests.fetch_add(1, std::memory_order_relaxed);
    if (SerialQueue* queue = releaseQueue()) {
        queue->sync([] { releaseFreedMemory(); });
    } else {
        releaseFreedMemory();
    }
}

}  // namespace quorvane
