#include "Platform/SerialQueue.hpp"

#include <pthread.h>

namespace quorvane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
    // Thread names are limited to 15 bytes; keep the end, which differs most.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::async(Task task) { asyncAfter(std::chrono::nanoseconds(0), std::move(task)); }

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push(Delayed{std::chrono::steady_clock::now() + delay, sequence_++, std::move(task)});
    }
    wake_.notify_all();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto deadline = tasks_.top().deadline;
        if (deadline > std::chrono::steady_clock::now()) {
            wake_.wait_until(lock, deadline);
            continue;
        }
        Task task = std::move(const_cast<Delayed&>(tasks_.top()).task);
        tasks_.pop();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace quorvane
