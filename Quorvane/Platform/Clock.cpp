/*
 * Gives clocks that report wall and monotonic time as numbers, built on each subclass's now() and
 * monotonicNow(). SystemClock reads the real clocks and really sleeps. ManualClock keeps both
 * times under a mutex and moves them only when advance, setNow or sleepFor is called, recording
 * the total time slept and calling an optional hook on each sleep.
 */
#include "Platform/Clock.hpp"

#include <thread>

namespace quorvane {

std::int64_t Clock::nowMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

double Clock::nowSeconds() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
}

double Clock::monotonicSeconds() const {
    return std::chrono::duration<double>(monotonicNow().time_since_epoch()).count();
}

Clock& Clock::system() {
    // Never destroyed: threads that outlive main (the shared sync engine's)
    // may still ask the time while exit runs the static destructors, and a
    // destroyed clock would leave them calling through a base class's vtable.
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

void SystemClock::sleepFor(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

// Monotonic time starts at one hour rather than at zero.
ManualClock::ManualClock(WallTime start) : wall_(start), monotonic_(std::chrono::hours(1)) {}

Clock::WallTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

Clock::MonotonicTime ManualClock::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::sleepFor(std::chrono::nanoseconds duration) {
    // The hook is copied under the lock and run after it is released, so the hook may call this
    // clock's own methods without taking the lock a second time.
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard lock(mutex_);
        // Zero or negative durations move no time, but the hook is still called with them.
        if (duration.count() > 0) {
            // duration_cast truncates the nanoseconds to the wall clock's own resolution.
            wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
            monotonic_ += duration;
            slept_ += duration;
        }
        hook = sleepHook_;
    }
    if (hook) {
        hook(duration);
    }
}

// Unlike sleepFor, this does not add to totalSlept.
void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    monotonic_ += duration;
}

// Only wall time moves; monotonic time keeps its value.
void ManualClock::setNow(WallTime time) {
    std::lock_guard lock(mutex_);
    wall_ = time;
}

void ManualClock::setSleepHook(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mutex_);
    sleepHook_ = std::move(hook);
}

std::chrono::nanoseconds ManualClock::totalSlept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

}  // namespace quorvane
