// How long a notification posted in one process takes to reach a callback in
// another. The goal: under 10 ms at the 99th percentile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/InotifyNotificationCenter.hpp"
#include "Storage/DarwinNotifications.hpp"

namespace {

using quorvane::InotifyNotificationCenter;
using quorvane::NotificationToken;

// Both processes use this name: the child observes it and the parent posts it, so each post can be
// matched to the callback it triggers.
constexpr const char* kPing = "app.quorvane.bench-ping";

// CLOCK_MONOTONIC is one clock for every process on the machine, so the two
// sides' readings can be subtracted.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // This folds the reading into one nanosecond count. For example, 2 s and 500 ns give
    // 2,000,000,500.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A pipe read can return fewer bytes than asked for, so this loops until all `size` bytes have
// arrived. It returns false on end of file (0) or on any error (-1), so a writer closing its end
// ends the caller's wait.
bool readFully(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The receiving process: reports the time each delivery reached its callback,
// and leaves when the parent closes the stop pipe.
[[noreturn]] void runReceiver(const std::filesystem::path& notifyDir, int timesFd, int stopFd) {
    InotifyNotificationCenter center(notifyDir);
    NotificationToken registry(center);
    // Each delivery writes one 8-byte timestamp to the times pipe, and the parent reads these in
    // order.
    auto id = registry.addObserver(kPing, [timesFd] {
        std::int64_t now = monotonicNanoseconds();
        [[maybe_unused]] ssize_t n = write(timesFd, &now, sizeof now);
    });
    // The first word on the pipe is a readiness flag: 0 if `addObserver` returned a usable id, and
    // -1 otherwise. The parent waits for it before its first post, so no post can arrive before
    // the observer exists.
    std::int64_t ready = id ? 0 : -1;
    [[maybe_unused]] ssize_t n = write(timesFd, &ready, sizeof ready);
    char byte;
    // This blocks until the parent closes its end of the stop pipe (read returns 0). Callbacks
    // keep being delivered meanwhile.
    while (read(stopFd, &byte, 1) > 0) {
    }
    // `_exit` leaves the forked child without running destructors or exit handlers that it
    // inherited from the parent.
    _exit(0);
}

double percentile(const std::vector<std::int64_t>& sorted, double p) {
    // This picks a rank by rounding. With 5000 samples and p = 0.99, the index is 0.99 × 4999 +
    // 0.5 = 4949.51, truncated to 4949. Dividing by 1e3 turns nanoseconds into microseconds. The
    // caller passes only non-empty vectors.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[index]) / 1e3;
}

void BM_CrossProcessNotificationLatency(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    // `mkdtemp` rewrites the trailing XXXXXX in place, so afterwards `pattern` names the directory
    // it created.
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path container = pattern;
    const auto notifyDir = InotifyNotificationCenter::directoryInContainer(container);

    int times[2];
    int stop[2];
    if (pipe2(times, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        // Each side closes the ends it does not use. That way the parent's read sees end of file
        // if the child dies, and the child's stop read sees end of file once the parent closes
        // `stop[1]`.
        close(times[0]);
        close(stop[1]);
        runReceiver(notifyDir, times[1], stop[0]);
    }
    close(times[1]);
    close(stop[0]);

    std::int64_t ready = -1;
    if (!readFully(times[0], &ready, sizeof ready) || ready != 0) {
        state.SkipWithError("the receiving process could not observe");
    }
    InotifyNotificationCenter poster(notifyDir);
    std::vector<std::int64_t> latencies;
    // When readiness failed, no post is made and `latencies` stays empty.
    if (ready == 0) {
        for (auto _ : state) {
            const std::int64_t posted = monotonicNanoseconds();
            poster.post(kPing);
            std::int64_t received = 0;
            if (!readFully(times[0], &received, sizeof received)) {
                state.SkipWithError("the receiving process went away");
                break;
            }
            // Both timestamps come from CLOCK_MONOTONIC in different processes. With
            // `UseManualTime`, this difference is the time the benchmark reports.
            latencies.push_back(received - posted);
            state.SetIterationTime(static_cast<double>(received - posted) / 1e9);
        }
    }
    // Closing `stop[1]` ends the child's wait. `waitpid` then reaps the child before its directory
    // is removed.
    close(stop[1]);
    close(times[0]);
    waitpid(child, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(container, ignored);

    if (latencies.empty()) {
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const double p50 = percentile(latencies, 0.50);
    const double p90 = percentile(latencies, 0.90);
    const double p99 = percentile(latencies, 0.99);
    const double p999 = percentile(latencies, 0.999);
    const double max = static_cast<double>(latencies.back()) / 1e3;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    std::printf(
        "cross-process delivery over %zu posts: p50 %.1f us, p90 %.1f us, p99 %.1f us, p99.9 %.1f us, "
        "max %.1f us (goal: p99 under 10000 us)\n",
        latencies.size(), p50, p90, p99, p999, max);
    // `p99` is in microseconds, so 10,000.0 is the 10 ms goal.
    if (p99 >= 10'000.0) {
        state.SkipWithError("p99 delivery latency is 10 ms or more");
    }
}

// A fixed 5000 iterations give every run the same sample count, so p99.9 rests on about the five
// slowest posts.
BENCHMARK(BM_CrossProcessNotificationLatency)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
