/*
 * Sets up the popover's view model over a fixture written into a fresh temporary directory, with
 * manual queues, a manual clock, in-memory defaults and notification centres held as members. The
 * constructor makes the directory, writes the fixture's container into it, and builds the data
 * store, whose posts go to the counting centre, and a watchdog that logs into the same directory.
 * start() then hands all of these to PopoverViewModel::create and drains the main queue. The
 * destructor drops the model, drains the queue again and deletes the directory.
 */
#pragma once

// The popover's real model over a fixture container in a directory of its
// own, on a manual main queue, with in-memory defaults and a fixed cloud and
// update state: what the popover tools draw.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Join/AppGroupDataStore.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Clock.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/LocalNotificationCenter.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "fixture/ContainerFixture.hpp"

namespace quorvane::tools {

class PopoverFixtureModel {
    // First: the queue below runs on it.
    ManualClock clock_;

  public:
    // Members are initialised in declaration order, so directory_ exists before appGroup_ is built
    // inside it, and center_ exists before registry_ and observer_.
    explicit PopoverFixtureModel(const fixtures::ContainerFixture& fixture)
        : directory_(makeDirectory()), appGroup_(directory_ / "container") {
        queue.adoptCurrentThread();
        fixture.writeTo(directory_ / "container");
        // The lambda captures this and posts through center_.
        dataStore_ = std::make_shared<AppGroupDataStore>(
            appGroup_, clock_, [this](std::string_view name) { center_.post(name); });
        MainThreadWatchdog::Options options;
        options.logDirectory = directory_;
        options.clock = &clock_;
        options.queue = &watchdogQueue_;
        watchdog_ = MainThreadWatchdog::create(options);
    }
    // The model is released first and the queue is then drained while the queues, the store and
    // the centres are still alive, since members are destroyed only after this body.
    ~PopoverFixtureModel() {
        model.reset();
        queue.runPending();
        std::error_code ignored;
        // Removal errors are ignored, so the destructor does not throw.
        std::filesystem::remove_all(directory_, ignored);
    }
    PopoverFixtureModel(const PopoverFixtureModel&) = delete;
    PopoverFixtureModel& operator=(const PopoverFixtureModel&) = delete;

    // Creates the model and runs its first refresh.
    PopoverViewModel& start() {
        PopoverViewModel::Dependencies dependencies;
        dependencies.appGroup = &appGroup_;
        dependencies.mainQueue = &queue;
        dependencies.clock = &clock_;
        dependencies.notificationObserver = &observer_;
        dependencies.dataStore = dataStore_;
        dependencies.defaults = &defaults;
        dependencies.localNotifications = &local_;
        dependencies.faviconQueue = &background_;
        // The bundle's grouping script, next to the tools in the build tree.
        if (auto executable = runningExecutablePath()) {
            dependencies.groupingResources =
                executable->parent_path().parent_path() / "Quorvane.app" / "Contents" / "Resources";
        }
        dependencies.adapterOptions.clock = &clock_;
        dependencies.adapterOptions.collationLocale = "en_US";
        dependencies.watchdog = watchdog_.get();
        // Both providers read the public fields on every call, so a caller can change readyVersion
        // or cloudConnected after start().
        dependencies.updateReadyVersionProvider = [this] { return readyVersion; };
        dependencies.cloudConnectedProvider = [this] { return cloudConnected; };
        model = PopoverViewModel::create(std::move(dependencies));
        queue.runPending();
        return *model;
    }

    // Public, so a tool can run whatever the model posts to the main queue.
    ManualMainQueue queue{&clock_};
    InMemoryUserDefaults defaults;
    std::optional<std::string> readyVersion;
    bool cloudConnected = false;
    std::shared_ptr<PopoverViewModel> model;

  private:
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory; a failure
    // throws out of the constructor.
    static std::filesystem::path makeDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "popover-fixture-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("could not make a temporary directory");
        }
        return pattern;
    }

    std::filesystem::path directory_;
    AppGroupManager appGroup_;
    ManualMainQueue background_;
    ManualMainQueue watchdogQueue_;
    CountingNotificationCenter center_;
    NotificationToken registry_{center_};
    DarwinNotificationObserver observer_{registry_};
    LocalNotificationCenter local_;
    std::shared_ptr<AppGroupDataStore> dataStore_;
    std::shared_ptr<MainThreadWatchdog> watchdog_;
};

}  // namespace quorvane::tools
