#pragma once

// A live popover model over a generated container, for the benchmarks: real
// notification plumbing, grouping with the bundle's script, a main queue the
// calling thread drives, and no log output.

#include <filesystem>
#include <functional>
#include <memory>

#include "Join/AppGroupDataStore.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/LocalNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/MainThreadWatchdog.hpp"

namespace quorvane::bench {

// The model logs every refresh; the figures are what this program prints.
class SilentSink final : public LogSink {
  public:
    void write(const LogRecord&) override {}
};

// A live model over the container, on a main queue that this thread drives,
// or on `mainQueue` (an event loop's) when given.
class LiveModel {
  public:
    // `adjust` changes the dependencies before the model is made.
    explicit LiveModel(const AppGroupManager& appGroup, MainQueue* mainQueue = nullptr,
                       const std::function<void(PopoverViewModel::Dependencies&)>& adjust = {}) {
        queue_.adoptCurrentThread();
        MainThreadWatchdog::Options options;
        watchdog_ = MainThreadWatchdog::create(options);
        PopoverViewModel::Dependencies dependencies;
        dependencies.appGroup = &appGroup;
        dependencies.mainQueue = mainQueue != nullptr ? mainQueue : &queue_;
        dependencies.notificationObserver = &observer_;
        dependencies.dataStore = std::make_shared<AppGroupDataStore>(appGroup);
        dependencies.defaults = &defaults_;
        dependencies.localNotifications = &local_;
        dependencies.faviconQueue = &background_;
        dependencies.groupingResources =
            std::filesystem::path(QUORVANE_BUILD_DIR) / "Quorvane.app/Contents/Resources";
        dependencies.watchdog = watchdog_.get();
        dependencies.cloudConnectedProvider = [] { return false; };
        if (adjust) {
            adjust(dependencies);
        }
        model_ = PopoverViewModel::create(std::move(dependencies));
        queue_.runPending();
    }

    PopoverViewModel& model() { return *model_; }
    // Runs what the model queued on the main queue and on its background queue.
    void runPending() { queue_.runPending(); }
    void runBackground() { background_.runPending(); }

  private:
    ManualMainQueue queue_;
    ManualMainQueue background_;
    CountingNotificationCenter center_;
    NotificationToken registry_{center_};
    DarwinNotificationObserver observer_{registry_};
    InMemoryUserDefaults defaults_;
    LocalNotificationCenter local_;
    std::shared_ptr<MainThreadWatchdog> watchdog_;
    std::shared_ptr<PopoverViewModel> model_;
};

}  // namespace quorvane::bench
