#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"

namespace quorvane {

// The application's main thread: the Qt event loop in the application, a
// manual loop on virtual time in tests.
class MainQueue {
  public:
    using Task = std::function<void()>;
    virtual ~MainQueue() = default;

    // Runs `task` on the main thread, after what was posted before it.
    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    virtual bool isMainThread() const = 0;
};

// A main loop driven by the test: tasks run only inside `runPending` or
// `advance`, on the calling thread, which becomes the main thread. Delayed
// tasks wait for virtual time, which `advance` moves (and the bound clock too).
class ManualMainQueue final : public MainQueue {
  public:
    explicit ManualMainQueue(ManualClock* clock = nullptr);

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isMainThread() const override;

    // Runs every task that is due now, including ones they post. Returns how many ran.
    std::size_t runPending();
    // Moves virtual time forward step by step, running tasks as they fall due.
    std::size_t advance(std::chrono::nanoseconds duration);
    std::size_t pendingCount() const;
    std::chrono::nanoseconds virtualTime() const;
    // Marks the calling thread as the main thread without running anything.
    void adoptCurrentThread();

  private:
    struct Entry {
        std::chrono::nanoseconds due;
        std::uint64_t sequence;
        Task task;
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };
    bool popDue(Task& task);

    ManualClock* clock_;
    mutable std::mutex mutex_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
    std::chrono::nanoseconds now_{0};
    std::uint64_t sequence_ = 0;
    std::thread::id mainThread_;
};

}  // namespace quorvane
