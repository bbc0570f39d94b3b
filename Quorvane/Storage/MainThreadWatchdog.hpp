#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"

namespace quorvane {

// An opt-in stall detector for the main thread. Once started it pings the main
// thread 20 ms after the previous ping was answered and, when an answer took
// longer than the threshold, appends a "STALL" line with the open activity
// labels to "perf-watchdog.log" in the group container. Only one ping is ever
// in flight, so a blocked main thread costs one stall line, not a pile of pings.
class MainThreadWatchdog : public std::enable_shared_from_this<MainThreadWatchdog> {
  public:
    static constexpr const char* kLogFileName = "perf-watchdog.log";
    static constexpr const char* kQueueLabel = "app.quorvane.watchdog";
    static constexpr std::chrono::milliseconds kPingInterval{20};

    struct Options {
        // Where "perf-watchdog.log" is kept; without one nothing is written anywhere.
        std::optional<std::filesystem::path> logDirectory;
        // Media time and wall time; the system clock when null.
        Clock* clock = nullptr;
        // The watchdog's own serial queue, where pings and file writes run; a
        // process-wide queue labelled kQueueLabel when null.
        MainQueue* queue = nullptr;
    };

    // Watchdogs are always owned by a shared pointer: the ping cycle holds them weakly.
    static std::shared_ptr<MainThreadWatchdog> create(Options options);

    // The process-wide watchdog, logging into defaultLogDirectory().
    static MainThreadWatchdog& shared();

    // The group container when it exists as a directory; none in a test run.
    // Unlike the container gateway there is no fallback directory.
    static std::optional<std::filesystem::path> defaultLogDirectory();

    // Starts the ping cycle against `mainQueue` and writes the start line on the
    // calling thread. A second call does nothing.
    void start(MainQueue& mainQueue);

    // Ends the ping cycle before the main queue goes away: nothing is posted to
    // it once this returns. The watchdog may be started again.
    void stop();

    // Appends `message` as a line on the watchdog's queue; nothing before start().
    void log(std::string message);

    double thresholdMs() const { return thresholdMs_.load(); }
    void setThresholdMs(double thresholdMs) { thresholdMs_.store(thresholdMs); }
    bool isRunning() const { return running_.load(); }
    const std::optional<std::filesystem::path>& logURL() const { return logURL_; }

  private:
    explicit MainThreadWatchdog(Options options);

    void appendLine(const std::string& message);
    void scheduleNextPing();
    void ping();
    void checkStall(Clock::MonotonicTime pingedAt);
    void logStall(double ms, const std::string& activity);

    std::atomic<double> thresholdMs_{100.0};
    Clock& clock_;
    MainQueue& queue_;
    std::atomic<bool> running_{false};
    std::optional<std::filesystem::path> logURL_;
    // Set by the start() that wins, before the first ping is scheduled, and
    // cleared by stop(); a ping posts under the lock, so never to a queue that
    // stop() has let go.
    std::mutex mainQueueMutex_;
    MainQueue* mainQueue_ = nullptr;
};

}  // namespace quorvane
