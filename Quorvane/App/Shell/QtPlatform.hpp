#pragma once

#include <QObject>
#include <QSettings>

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// The main thread is the Qt event loop's thread.
class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isMainThread() const override;

    // Drops every task not run yet, and what dropping them queues in turn.
    // Tasks hold parts of the services they were posted by: the event loop,
    // once it ended, would otherwise free them only with the application,
    // after those services are gone. Main thread only.
    void discardPending();

  private:
    // Receives the posted tasks and owns the timers of delayed ones, so
    // they can be told apart from anybody else's events.
    std::unique_ptr<QObject> context_;
    std::atomic<std::uint64_t> posted_{0};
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
