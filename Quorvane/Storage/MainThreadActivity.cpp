/*
 * Keeps the process-wide label stack behind MainThreadActivity. Push stamps each label with the
 * monotonic time, pop drops the innermost label, and describe copies the stack under the lock and
 * ages the entries afterwards, so formatting never holds the lock. The clock pointer is atomic and
 * read on each call, so a clock set with setClock both stamps and ages the labels.
 */
#include "Storage/MainThreadActivity.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quorvane {

namespace {

struct Entry {
    std::string label;
    Clock::MonotonicTime start;
};

struct ActivityStack {
    std::mutex lock;
    std::vector<Entry> entries;
};

ActivityStack& stack() {
    // Never destroyed: labels may still be pushed while the process exits.
    static ActivityStack* instance = new ActivityStack;
    return *instance;
}

std::atomic<Clock*> gClock{nullptr};

// Falls back to the system clock whenever no clock was set or nullptr was stored.
Clock& activityClock() {
    Clock* clock = gClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : Clock::system();
}

}  // namespace

void MainThreadActivity::push(std::string label) {
    // The time is read before the lock so that a waiting push is not aged by the wait.
    Clock::MonotonicTime start = activityClock().monotonicNow();
    ActivityStack& activity = stack();
    std::lock_guard guard(activity.lock);
    activity.entries.push_back(Entry{std::move(label), start});
}

void MainThreadActivity::pop() {
    ActivityStack& activity = stack();
    std::lock_guard guard(activity.lock);
    if (!activity.entries.empty()) {
        activity.entries.pop_back();
    }
}

std::string MainThreadActivity::describe() {
    std::vector<Entry> snapshot;
    {
        ActivityStack& activity = stack();
        std::lock_guard guard(activity.lock);
        snapshot = activity.entries;
    }
    if (snapshot.empty()) {
        return "(idle / unlabelled)";
    }
    Clock::MonotonicTime now = activityClock().monotonicNow();
    std::string text;
    for (const Entry& entry : snapshot) {
        if (!text.empty()) {
            text += " > ";
        }
        // The age is now minus the stamp, in milliseconds: a label pushed at 1000 ms and described
        // at 1312 ms shows as "label(312ms)".
        double ageMs = std::chrono::duration<double, std::milli>(now - entry.start).count();
        text += fmt::format("{}({:.0f}ms)", entry.label, ageMs);
    }
    return text;
}

void MainThreadActivity::setClock(Clock* clock) {
    gClock.store(clock, std::memory_order_release);
}

void MainThreadActivity::reset() {
    ActivityStack& activity = stack();
    std::lock_guard guard(activity.lock);
    activity.entries.clear();
}

}  // namespace quorvane
