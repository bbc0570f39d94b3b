#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/NotificationCenter.hpp"

namespace quorvane {

// An in-process center for unit tests: a post reaches the observers of its
// name at once, on the posting thread, and every call is counted.
class CountingNotificationCenter final : public NotificationCenter {
  public:
    bool post(std::string_view name) override;
    bool addObserver(const void* observer, Callback callback, std::string_view name) override;
    void removeObserver(const void* observer, std::string_view name) override;

    int postCount(std::string_view name) const;
    int addCount(std::string_view name) const;
    int removeCount(std::string_view name) const;
    // Whether some observer currently watches the name.
    bool isObserving(std::string_view name) const;
    // Calls that found the center in another state than the caller believed:
    // an add for a pair already observed, a remove for a pair not observed.
    int mismatchedCount() const;
    // Every post in order.
    std::vector<std::string> posted() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<const void*, Callback>, std::less<>> observers_;
    std::map<std::string, int, std::less<>> adds_;
    std::map<std::string, int, std::less<>> removes_;
    std::vector<std::string> posted_;
    int mismatched_ = 0;
};

}  // namespace quorvane
