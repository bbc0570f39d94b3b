/*
 * Records every post, add and remove for tests, and delivers each post synchronously to the
 * observers registered under its name. Observers are kept per name in a map keyed by observer
 * pointer, so an observer holds at most one callback per name. All state sits behind one mutex,
 * and post runs callbacks only after releasing it.
 */
#include "Platform/CountingNotificationCenter.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

namespace {

int countOf(const std::map<std::string, int, std::less<>>& counts, std::string_view name) {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

bool CountingNotificationCenter::post(std::string_view name) {
    if (!isValidName(name)) {
        return false;
    }
    // Callbacks are copied out under the lock and run after it is released, so a callback may add
    // or remove observers, or post again, without deadlocking on the non-recursive mutex.
    std::vector<std::pair<const void*, Callback>> targets;
    {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(name);
        if (auto it = observers_.find(name); it != observers_.end()) {
            targets.assign(it->second.begin(), it->second.end());
        }
    }
    const std::string text(name);
    for (const auto& [observer, callback] : targets) {
        callback(this, observer, text.c_str(), nullptr, nullptr);
    }
    return true;
}

bool CountingNotificationCenter::addObserver(const void* observer, Callback callback, std::string_view name) {
    if (!isValidName(name) || callback == nullptr) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // This is counted after validation but before the duplicate check, so a repeated add still
    // counts: two adds of one pair give addCount 2 and mismatchedCount 1.
    ++adds_[std::string(name)];
    auto it = observers_.find(name);
    if (it == observers_.end()) {
        it = observers_.emplace(std::string(name), std::map<const void*, Callback>{}).first;
    }
    // A second add for the same pair replaces the earlier callback rather than keeping both.
    if (!it->second.emplace(observer, callback).second) {
        ++mismatched_;
        it->second[observer] = callback;
    }
    return true;
}

void CountingNotificationCenter::removeObserver(const void* observer, std::string_view name) {
    std::lock_guard lock(mutex_);
    // This is counted before any check, so removing a pair that was never added still raises both
    // removeCount and mismatchedCount.
    ++removes_[std::string(name)];
    auto it = observers_.find(name);
    if (it == observers_.end() || it->second.erase(observer) == 0) {
        ++mismatched_;
        return;
    }
    // Dropping an emptied name keeps isObserving true only while some observer of it remains.
    if (it->second.empty()) {
        observers_.erase(it);
    }
}

int CountingNotificationCenter::mismatchedCount() const {
    std::lock_guard lock(mutex_);
    return mismatched_;
}

int CountingNotificationCenter::postCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(posted_.begin(), posted_.end(), name));
}

int CountingNotificationCenter::addCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return countOf(adds_, name);
}

int CountingNotificationCenter::removeCount(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return countOf(removes_, name);
}

bool CountingNotificationCenter::isObserving(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return observers_.count(name) != 0;
}

std::vector<std::string> CountingNotificationCenter::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

}  // namespace quorvane
