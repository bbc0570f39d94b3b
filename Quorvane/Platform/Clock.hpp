#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvane {

// Wall time, monotonic time and sleeping, behind one interface so that tests
// can turn waits of seconds into nothing.
class Clock {
  public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonotonicTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

    // Whole milliseconds since 1970.
    std::int64_t nowMilliseconds() const;
    // Seconds since 1970 with their fraction.
    double nowSeconds() const;
    // Monotonic seconds from an arbitrary origin.
    double monotonicSeconds() const;

    static Clock& system();
};

class SystemClock final : public Clock {
  public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::nanoseconds duration) override;
};

// A clock that moves only when told to. A sleep advances it at once, and an
// optional hook runs on every sleep so a test can change the world meanwhile.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(WallTime start = WallTime(std::chrono::milliseconds(1'700'000'000'000)));

    WallTime now() const override;
    MonotonicTime monotonicNow() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    void setNow(WallTime time);
    void setSleepHook(std::function<void(std::chrono::nanoseconds)> hook);
    std::chrono::nanoseconds totalSlept() const;

  private:
    mutable std::mutex mutex_;
    WallTime wall_;
    MonotonicTime monotonic_;
    std::chrono::nanoseconds slept_{0};
    std::function<void(std::chrono::nanoseconds)> sleepHook_;
};

}  // namespace quorvane
