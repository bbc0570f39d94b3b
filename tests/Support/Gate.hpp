#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::testing {

// Holds the threads that reach it until the test opens it, so a test can act
// while work is in the middle of its course. Copies are the same gate (hand
// one to the held work); the test's own copy opens it when it goes, so a
// failed test never leaves a thread held.
class Gate {
  public:
    Gate() : state_(std::make_shared<State>()) {}
    Gate(const Gate&) = default;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        if (owner_) {
            open();
        }
    }

    // A copy for the held work, which leaves the gate as it is when it goes.
    Gate handle() const {
        Gate copy(*this);
        copy.owner_ = false;
        return copy;
    }

    // Called by the held work.
    void pass() const {
        std::unique_lock lock(state_->mutex);
        state_->reached = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [this] { return state_->opened; });
    }

    // Whether some work reached the gate within `timeout`.
    bool waitUntilReached(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [this] { return state_->reached; });
    }

    void open() const {
        std::lock_guard lock(state_->mutex);
        state_->opened = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool opened = false;
    };
    std::shared_ptr<State> state_;
    bool owner_ = true;
};

// Calls `call` on a thread of its own while `gate` holds work that the call
// must wait for: succeeds when the call says it waits (`saysItWaits` comes
// true within 10 s) without returning, and returns once the gate opens.
inline ::testing::AssertionResult waitsForHeldWork(const Gate& gate, const std::function<void()>& call,
                                                   const std::function<bool()>& saysItWaits) {
    using namespace std::chrono_literals;
    auto returned = std::async(std::launch::async, call);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!saysItWaits() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    const bool said = saysItWaits();
    const bool early = returned.wait_for(0s) == std::future_status::ready;
    gate.open();
    if (!said || early) {
        return ::testing::AssertionFailure()
               << (said ? "it returned while the work was held" : "it did not wait");
    }
    if (returned.wait_for(10s) != std::future_status::ready) {
        return ::testing::AssertionFailure() << "it did not return once the work went on";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quorvane::testing
