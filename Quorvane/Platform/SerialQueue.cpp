#include "Platform/SerialQueue.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvane {

void lowerCurrentThreadPriority() {
    // On Linux a nice value belongs to the thread named by its id; failing
    // leaves the thread as it was, which is harmless.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(state); });
    // Thread names are limited to 15 bytes; keep the end, which differs most.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Destroyed by one of its own tasks: the thread ends on its own
            // once that task returns, holding the state it needs.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::async(Task task) {
    asyncAfter(std::chrono::nanoseconds(0), std::move(task));
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    // Once the lock is released the thread may run the task, and the task may
    // destroy this queue: from then on the post touches only the state, which
    // its own reference keeps alive.
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
            return;
        }
        state->tasks.push(
            Delayed{std::chrono::steady_clock::now() + delay, state->sequence++, std::move(task)});
    }
    state->wake.notify_all();
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->stopping) {
            // Pending tasks (and what they hold) go with the last owner of the state.
            return;
        }
        if (state->tasks.empty()) {
            state->wake.wait(lock);
            continue;
        }
        auto deadline = state->tasks.top().deadline;
        if (deadline > std::chrono::steady_clock::now()) {
            state->wake.wait_until(lock, deadline);
            continue;
        }
        Task task = std::move(const_cast<Delayed&>(state->tasks.top()).task);
        state->tasks.pop();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace quorvane
