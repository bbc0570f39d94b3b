#pragma once

#include <string>

#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

// A main queue on a thread of its own, in real time: for tools, benchmarks
// and tests that run without an event loop.
class ThreadMainQueue final : public MainQueue {
  public:
    explicit ThreadMainQueue(std::string label = "app.quorvane.main") : queue_(std::move(label)) {}

    void post(Task task) override { queue_.async(std::move(task)); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        queue_.asyncAfter(delay, std::move(task));
    }
    bool isMainThread() const override { return queue_.isCurrent(); }

    // Runs `fn` on the queue's thread and waits for it.
    template <typename F>
    auto sync(F&& fn) {
        return queue_.sync(std::forward<F>(fn));
    }

  private:
    SerialQueue queue_;
};

}  // namespace quorvane
