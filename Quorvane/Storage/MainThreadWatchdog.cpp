/*
 * Runs the watchdog's ping cycle across two queues. The watchdog's own serial queue schedules each
 * ping and writes every log line, while the main queue only measures how long the ping waited and,
 * past the threshold, captures the activity description. Every posted closure holds the watchdog
 * weakly, so destroying the watchdog ends its cycle. The next ping is scheduled only from
 * checkStall, once the previous ping was answered. Ping checks running_ and mainQueue_ under
 * mainQueueMutex_, so nothing reaches the main queue after stop().
 */
#include "Storage/MainThreadWatchdog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "Platform/TestHost.hpp"
#include "Storage/MainThreadActivity.hpp"

namespace quorvane {

namespace {

MainQueue& processWatchdogQueue() {
    // Never destroyed, so that no ping can outlive its queue at exit.
    static SerialQueueExecutor* queue = new SerialQueueExecutor(MainThreadWatchdog::kQueueLabel);
    return *queue;
}

// Wall time as "HH:mm:ss.SSS" in the local time zone.
std::string timeOfDay(Clock::WallTime time) {
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    long long millis = sinceEpoch % 1000;
    // Integer division truncates toward zero, so a pre-epoch time of -1500 ms gives seconds -1 and
    // millis -500. This step turns it into seconds -2 and millis 500.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

// A double the way the start line has always shown it: the shortest text that
// reads back the same, with ".0" on whole numbers (100.0, 62.5).
std::string decimalText(double value) {
    std::string text = fmt::format("{}", value);
    // fmt's shortest form of 100.0 is "100", so ".0" is appended. Text that already has a point,
    // an exponent or an "n" (as in "nan" or "inf") is left as it is, so 62.5 stays "62.5".
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}


}  // namespace

std::shared_ptr<MainThreadWatchdog> MainThreadWatchdog::create(Options options) {
    return std::shared_ptr<MainThreadWatchdog>(new MainThreadWatchdog(std::move(options)));
}

MainThreadWatchdog::MainThreadWatchdog(Options options)
    : clock_(options.clock != nullptr ? *options.clock : Clock::system()),
      queue_(options.queue != nullptr ? *options.queue : processWatchdogQueue()) {
    if (options.logDirectory) {
        logURL_ = *options.logDirectory / kLogFileName;
    }
}

MainThreadWatchdog& MainThreadWatchdog::shared() {
    static std::shared_ptr<MainThreadWatchdog>* instance =
        new std::shared_ptr<MainThreadWatchdog>(create(Options{defaultLogDirectory()}));
    return **instance;
}

std::optional<std::filesystem::path> MainThreadWatchdog::defaultLogDirectory() {
    if (TestHost::isActive()) {
        return std::nullopt;
    }
    std::filesystem::path container = groupContainerPath();
    std::error_code error;
    if (container.empty() || !std::filesystem::is_directory(container, error)) {
        return std::nullopt;
    }
    return container;
}

void MainThreadWatchdog::start(MainQueue& mainQueue) {
    bool wasRunning = false;
    if (!running_.compare_exchange_strong(wasRunning, true)) {
        return;
    }
    {
        std::lock_guard lock(mainQueueMutex_);
        mainQueue_ = &mainQueue;
    }
    appendLine("=== watchdog start threshold=" + decimalText(thresholdMs()) + "ms ===");
    scheduleNextPing();
}

void MainThreadWatchdog::stop() {
    std::lock_guard lock(mainQueueMutex_);
    running_.store(false);
    mainQueue_ = nullptr;
}

void MainThreadWatchdog::log(std::string message) {
    if (!running_.load()) {
        return;
    }
    // The file write happens later, on the watchdog queue; if the watchdog is gone by then, the
    // message is dropped.
    queue_.post([weak = weak_from_this(), message = std::move(message)] {
        if (auto self = weak.lock()) {
            self->appendLine(message);
        }
    });
}

void MainThreadWatchdog::appendLine(const std::string& message) {
    if (!logURL_) {
        return;
    }
    // Each line reads "HH:mm:ss.SSS", then the monotonic seconds to three decimals, then the
    // message.
    std::string line =
        fmt::format("{} {:.3f} {}\n", timeOfDay(clock_.now()), clock_.monotonicSeconds(), message);
    appendToFile(*logURL_, line);
}

void MainThreadWatchdog::scheduleNextPing() {
    queue_.postAfter(kPingInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->ping();
        }
    });
}

void MainThreadWatchdog::ping() {
    std::lock_guard lock(mainQueueMutex_);
    if (!running_.load() || mainQueue_ == nullptr) {
        return;
    }
    // Stamped on the watchdog queue before posting, so the measured delay includes the whole wait
    // in the main queue.
    Clock::MonotonicTime pingedAt = clock_.monotonicNow();
    mainQueue_->post([weak = weak_from_this(), pingedAt] {
        if (auto self = weak.lock()) {
            self->checkStall(pingedAt);
        }
    });
}

void MainThreadWatchdog::checkStall(Clock::MonotonicTime pingedAt) {
    // Whole nanoseconds until the division, so that exactly 100 ms is not a stall.
    double delayMs = std::chrono::duration<double, std::milli>(clock_.monotonicNow() - pingedAt).count();
    if (delayMs > thresholdMs()) {
        // Described here, on the main thread, after the work that held it up.
        std::string activity = MainThreadActivity::describe();
        queue_.post([weak = weak_from_this(), delayMs, activity = std::move(activity)] {
            if (auto self = weak.lock()) {
                self->logStall(delayMs, activity);
            }
        });
    }
    // Rescheduled on every answer, stall or not, so the 20 ms interval counts from the answer.
    scheduleNextPing();
}

void MainThreadWatchdog::logStall(double ms, const std::string& activity) {
    // The delay is rounded to whole milliseconds: 312.6 gives "STALL 313ms  activity=…".
    appendLine(fmt::format("STALL {:.0f}ms  activity={}", ms, activity));
}

}  // namespace quorvane
