#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "App/DesktopSearch/UserActivity.hpp"
#include "App/Shell/ShellServices.hpp"
#include "App/URLOpening.hpp"
#include "Join/AppGroupDataStore.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/DarwinNotifications.hpp"

namespace quorvane {

// Brings every service of the application up in a fixed order once the event
// loop runs, and takes them down at termination. All of it runs on the main
// thread.
class AppDelegate {
  public:
    struct Environment {
        const AppGroupManager& appGroup;
        MainQueue& mainQueue;
        UserDefaults& defaults;
        ShellServices& services;
        NotificationToken& notifications;
        std::shared_ptr<URLOpening> urlOpener;
        // A test host starts nothing.
        bool testHost;
        // The launch carries a "quorvane:" link: when another instance runs,
        // it is told to come forward.
        bool launchedWithURL = false;
        // Safari's bookmarks file, whose folder start-up clears of what an
        // interrupted write of ours left; nothing: that folder is not looked at.
        std::optional<std::filesystem::path> bookmarksFile = std::nullopt;
        // The running bundle, beside which an update stages, and the
        // Applications folder a move to Applications stages in: start-up
        // clears what an interrupted one left there; nothing: not looked at.
        std::optional<std::filesystem::path> bundle = std::nullopt;
        std::optional<std::filesystem::path> applicationsFolder = std::nullopt;
    };

    static constexpr std::string_view kWatchdogDefaultsKey = "quorvane.perfWatchdog";
    static constexpr std::string_view kDuplicateLaunchMessage =
        "Quorvane is already running; exiting this duplicate launch.";
    static constexpr std::string_view kDefaultDeviceName = "Mac - Safari";

    explicit AppDelegate(Environment environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    void applicationWillBecomeActive() { logLifecycle("app will become active"); }
    void applicationDidBecomeActive() { logLifecycle("app did become active"); }
    void applicationWillResignActive() { logLifecycle("app will resign active"); }
    void applicationDidResignActive() { logLifecycle("app did resign active"); }
    void applicationWillTerminate();
    // The URL-open event only brings the application to the front.
    void handleURL();
    // A result the user chose in the desktop's search: a bookmark opens, a
    // folder shows the popover there. True when it was handled.
    bool continueUserActivity(const UserActivity& activity);

    bool acquireSingleInstanceLock();
    void toggleFromHotKey();
    void onDataUpdated();

    AppGroupDataStore& dataStore() { return dataStore_; }
    URLOpening& urlOpener() { return *environment_.urlOpener; }
    int lockFD() const { return lockFD_; }
    const std::optional<std::string>& dataUpdatedToken() const { return dataUpdatedToken_; }

  private:
    void logLifecycle(std::string_view line) const;

    Environment environment_;
    Logger logger_;
    AppGroupDataStore dataStore_;
    std::unique_ptr<DarwinNotificationObserver> observer_;
    int lockFD_ = -1;
    std::optional<std::string> dataUpdatedToken_;
    // Callbacks handed to other threads and services hold this weakly.
    std::shared_ptr<AppDelegate*> self_;
};

}  // namespace quorvane
