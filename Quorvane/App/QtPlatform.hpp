#pragma once

#include <QSettings>

#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// The main thread is the Qt event loop's thread.
class QtMainQueue final : public MainQueue {
  public:
    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isMainThread() const override;
};

// The user defaults in the desktop's settings store.
class QtUserDefaults final : public UserDefaults {
  public:
    QtUserDefaults();
    bool boolForKey(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    void removeKey(std::string_view key) override;

  private:
    mutable QSettings settings_;
};

}  // namespace quorvane
