/*
 * A manual test main loop: post and postAfter push tasks into a min-heap ordered by due virtual
 * time, then by post order. runPending pops and runs due tasks on the calling thread, which it
 * marks as the main thread. advance moves virtual time from one due task to the next and keeps a
 * bound clock in step. One mutex guards the heap, virtual time and thread id, but tasks run
 * outside it, so they can post more.
 */
#include "Platform/MainQueue.hpp"

namespace quorvane {

ManualMainQueue::ManualMainQueue(ManualClock* clock)
    : clock_(clock), mainThread_(std::this_thread::get_id()) {}

void ManualMainQueue::post(Task task) {
    postAfter(std::chrono::nanoseconds(0), std::move(task));
}

void ManualMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    // A negative delay is clamped to zero, so the task lands behind earlier tasks that are already
    // due. The sequence number keeps equal due times in posting order.
    entries_.push(Entry{now_ + std::max(delay, std::chrono::nanoseconds(0)), sequence_++, std::move(task)});
}

bool ManualMainQueue::isMainThread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == mainThread_;
}

void ManualMainQueue::adoptCurrentThread() {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
}

bool ManualMainQueue::popDue(Task& task) {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.top().due > now_) {
        return false;
    }
    // top() is const, so the task is moved out through a cast. The entry is popped right after, so
    // its emptied task is never run.
    task = std::move(const_cast<Entry&>(entries_.top()).task);
    entries_.pop();
    return true;
}

std::size_t ManualMainQueue::runPending() {
    adoptCurrentThread();
    std::size_t ran = 0;
    Task task;
    // A task posted with no delay during this loop is due at the current time, so it also runs
    // before this call returns.
    while (popDue(task)) {
        task();
        ++ran;
    }
    return ran;
}

// For example, at time 0 with one task due at 30, advance(100) steps 30 and runs the task, then
// steps 70 and stops at 100. The clock moves by the same steps, so it reads each task's due time
// while that task runs.
std::size_t ManualMainQueue::advance(std::chrono::nanoseconds duration) {
    std::size_t ran = runPending();
    std::chrono::nanoseconds target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + duration;
    }
    for (;;) {
        std::chrono::nanoseconds step;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty() || entries_.top().due > target) {
                step = target - now_;
            } else {
                step = entries_.top().due - now_;
            }
            now_ += step;
        }
        if (clock_ != nullptr && step.count() > 0) {
            clock_->advance(step);
        }
        ran += runPending();
        std::lock_guard lock(mutex_);
        // The loop stops only once the target is reached and nothing else is due by then,
        // including tasks that the last run posted.
        if (now_ >= target && (entries_.empty() || entries_.top().due > target)) {
            break;
        }
    }
    return ran;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::chrono::nanoseconds ManualMainQueue::virtualTime() const {
    std::lock_guard lock(mutex_);
    return now_;
}

}  // namespace quorvane
