/*
 * A test fixture that gives each popover model test a real container directory in a temp dir, a
 * manual clock, and main, favicon, persist and watchdog queues that run only when a test asks.
 * Darwin notifications go through a counting in-process center, a token registry and an observer;
 * defaults and the keychain are in memory, and the data store posts on that center. dependencies()
 * hands all of these to the model; start() writes the container, creates the model and runs the
 * main queue so the first refresh has happened. The log helpers read the captured log, and the
 * provider lambdas read the fixture's readyVersion and cloudConnected fields each time the model
 * calls them, so tests can change those fields mid-test.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Join/AppGroupDataStore.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/LocalNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/MainThreadActivity.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "Support/TempDir.hpp"
#include "fixture/ContainerFixture.hpp"

namespace quorvane::testing {

using fixtures::bookmarkNode;
using fixtures::ContainerFixture;
using fixtures::folderNode;
using fixtures::safariTree;

// The local install id written into the container's identity file by the constructor.
inline constexpr const char* kInstall = "install-1";

// A model over a real container directory, on virtual time, with real
// notification plumbing over an in-process center and a real grouping engine.
class PopoverModelTest : public ::testing::Test {
  protected:
    // Several of these calls change process-wide state, and the destructor puts it back so the
    // next test does not see this fixture's clock or keychain.
    PopoverModelTest() {
        queue.adoptCurrentThread();
        KeychainManager::useBackend(keychain);
        MainThreadActivity::reset();
        MainThreadActivity::setClock(&clock);
        container.identity(json::object{{"localInstallId", kInstall}});
        // The data store's post callback goes to the same center that tests post on, so the model
        // sees store notifications like any other.
        dataStore = std::make_shared<AppGroupDataStore>(appGroup, clock,
                                                        [this](std::string_view name) { center.post(name); });
        MainThreadWatchdog::Options options;
        options.logDirectory = dir.path();
        options.clock = &clock;
        options.queue = &watchdogQueue;
        watchdog = MainThreadWatchdog::create(options);
        watchdog->start(watchdogPings);
    }
    // Once the queue has run, the activity clock pointer is cleared before the clock member itself
    // is destroyed.
    ~PopoverModelTest() override {
        model.reset();
        // Queued tasks may hold the model; it must go before what it uses.
        queue.runPending();
        MainThreadActivity::setClock(nullptr);
        MainThreadActivity::reset();
        KeychainManager::restoreDefaults();
    }

    std::filesystem::path containerPath() const { return dir.path() / "container"; }
    void writeContainer() { container.writeTo(containerPath()); }
    void writeFile(const std::string& name, const std::string& text) {
        // A fresh fixture writes just this one file into the same directory, leaving the test's
        // container fixture unchanged.
        ContainerFixture().file(name, text).writeTo(containerPath());
    }
    void writeJson(const std::string& name, const json::value& value) {
        writeFile(name, serializeJson(value));
    }

    static std::filesystem::path groupingScripts(const std::string& name) {
        return fixturesDirectory() / "grouping" / name;
    }

    PopoverViewModel::Dependencies dependencies() {
        PopoverViewModel::Dependencies result;
        result.appGroup = &appGroup;
        result.mainQueue = &queue;
        result.clock = &clock;
        result.notificationObserver = &observer;
        result.dataStore = dataStore;
        result.defaults = &defaults;
        result.localNotifications = &local;
        result.faviconDecoder = std::make_shared<const PngHeaderImageDecoder>();
        result.faviconQueue = &background;
        result.persistQueue = &persistQueue;
        // The default grouping script; a test can override groupingResources to try other scripts.
        result.groupingResources = groupingScripts("hides-and-echoes");
        result.adapterOptions.clock = &clock;
        result.adapterOptions.collationLocale = "en_US";
        result.watchdog = watchdog.get();
        result.updateReadyVersionProvider = [this] { return readyVersion; };
        result.cloudConnectedProvider = [this] { return cloudConnected; };
        return result;
    }

    // Creates the model and runs its first refresh.
    PopoverViewModel& start(std::optional<PopoverViewModel::Dependencies> given = std::nullopt) {
        writeContainer();
        model = PopoverViewModel::create(given ? std::move(*given) : dependencies());
        queue.runPending();
        return *model;
    }

    void post(const char* name) { center.post(name); }
    // The container's file as the model's queued writes leave it.
    std::string stored(std::string_view file) {
        // Queued writes reach the disk only when this queue runs, so it is drained before the file
        // is read.
        persistQueue.runPending();
        return dir.read(std::string("container/") + std::string(file));
    }
    // The model's own log lines.
    std::vector<std::string> modelMessages() const {
        std::vector<std::string> result;
        for (const LogRecord& record : log.records()) {
            if (record.category == PopoverViewModel::kLogCategory) {
                result.push_back(record.message);
            }
        }
        return result;
    }
    // Counts log lines containing this text, one for each refresh that started.
    std::size_t refreshCount() const { return log.count("refresh() START"); }
    std::string watchdogLog() {
        // The watchdog writes its log through its own queue, which is run before the file is read.
        watchdogQueue.runPending();
        return dir.read("perf-watchdog.log");
    }

    // Member order matters: dir comes before appGroup, clock before the queue built on it, and
    // center before registry and observer, because each later member is built from an earlier one.
    TempDir dir;
    ContainerFixture container;
    AppGroupManager appGroup{dir.path() / "container"};
    ManualClock clock;
    ManualMainQueue queue{&clock};
    ManualMainQueue background;
    // Where the model writes the selected folder and the path: a test runs it
    // before it reads them.
    ManualMainQueue persistQueue;
    ManualMainQueue watchdogQueue;
    ManualMainQueue watchdogPings;
    CountingNotificationCenter center;
    NotificationToken registry{center};
    DarwinNotificationObserver observer{registry};
    InMemoryUserDefaults defaults;
    LocalNotificationCenter local;
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    std::shared_ptr<AppGroupDataStore> dataStore;
    std::shared_ptr<MainThreadWatchdog> watchdog;
    LogCapture log;
    std::optional<std::string> readyVersion;
    bool cloudConnected = false;
    std::shared_ptr<PopoverViewModel> model;
};

}  // namespace quorvane::testing
