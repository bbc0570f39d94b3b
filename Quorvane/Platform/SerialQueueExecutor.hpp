#pragma once

#include <string>

#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

// Lets code that posts its work through the MainQueue interface run it on a
// serial queue instead. Such code takes its queue as a MainQueue so that a test
// can hand it a ManualMainQueue and drive it on virtual time.
class SerialQueueExecutor final : public MainQueue {
  public:
    explicit SerialQueueExecutor(std::string label) : queue_(std::move(label)) {}

    void post(Task task) override { queue_.async(std::move(task)); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        queue_.asyncAfter(delay, std::move(task));
    }
    // True on the queue's own thread.
    bool isMainThread() const override { return queue_.isCurrent(); }

    const std::string& label() const { return queue_.label(); }

  private:
    SerialQueue queue_;
};

}  // namespace quorvane
