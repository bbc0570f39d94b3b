#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvane {

// Lowers the calling thread to the share of the processor that work nobody
// waits for gets (nice 5): mirroring a search index must not slow what the
// user or the extension waits on.
void lowerCurrentThreadPriority();

// One thread that runs tasks one at a time: immediate tasks in submission
// order, delayed tasks when their deadline passes, in deadline order.
// Destroying the queue runs no further task and joins the thread.
class SerialQueue {
  public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Task task);
    void asyncAfter(std::chrono::nanoseconds delay, Task task);

    // Runs `fn` on the queue and waits for its result. Called from the queue's
    // own thread it runs `fn` directly instead of deadlocking.
    template <typename F>
    auto sync(F&& fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) {
            return fn();
        }
        std::packaged_task<R()> packaged(std::forward<F>(fn));
        auto future = packaged.get_future();
        async([&packaged] { packaged(); });
        return future.get();
    }

    bool isCurrent() const;

  private:
    struct Delayed {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t sequence;
        Task task;
        bool operator>(const Delayed& other) const {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };

    // Shared with the thread, so a task that destroys its own queue leaves the
    // thread something valid to return through.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> tasks;
        std::uint64_t sequence = 0;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quorvane
