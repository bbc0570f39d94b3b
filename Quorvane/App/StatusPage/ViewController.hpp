#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/StatusPage/StatusPageView.hpp"
#include "Platform/MainQueue.hpp"

namespace quorvane {

// Whether the browser extension is enabled; the answer may come on any thread.
class ExtensionStateQuerying {
  public:
    virtual ~ExtensionStateQuerying() = default;
    // Nothing when the state is unknown.
    virtual void queryExtensionState(std::function<void(std::optional<bool> enabled)> completion) = 0;
    // Shows the extension's preferences; the completion may run on any thread.
    virtual void showExtensionPreferences(std::function<void()> completion) = 0;
};

// The launch-at-login item as the status page switches it.
class LoginItemSwitching {
  public:
    virtual ~LoginItemSwitching() = default;
    virtual bool loginItemEnabled() = 0;
    // Nothing on success, else the failure's description.
    virtual std::optional<std::string> registerLoginItem() = 0;
    virtual std::optional<std::string> unregisterLoginItem() = 0;
};

// The controller of the extension status page: it tells the page whether the
// application runs from an Applications folder, whether the extension is on,
// whether Safari's bookmarks file is readable and whether the application
// opens at login, and acts on the page's five buttons. Main thread only.
class ViewController {
  public:
    struct Environment {
        std::filesystem::path bundlePath;
        std::filesystem::path homeDirectory;
        std::optional<std::filesystem::path> resourcesDirectory;
        ExtensionStateQuerying& extension;
        LoginItemSwitching& loginItem;
        // Where Safari's bookmarks file is expected, and whether it is readable.
        std::function<std::filesystem::path()> bookmarksPath;
        std::function<bool(const std::filesystem::path&)> isReadable;
        MainQueue& mainQueue;
    };

    static constexpr const char* kHandlerName = "controller";
    static constexpr std::chrono::milliseconds kPreferencesRecheckDelay{1000};

    // `view` may be null: then nothing is registered or loaded, and status
    // updates are dropped.
    ViewController(StatusPageView* view, Environment environment);
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    void viewDidLoad();
    void didFinishNavigation() { queryExtensionState(); }
    void didReceiveScriptMessage(const json::value& body);

    void queryExtensionState();
    void refreshStatus(bool extensionEnabled);
    void updateStatus(bool locationOk, bool extensionEnabled, bool permissionGranted, bool loginItemEnabled);
    void scheduleRecheck();
    void probeBookmarksAccess();

    static bool locationOk(const std::string& bundlePath, const std::string& homeDirectory);
    static std::string updateStatusScript(bool locationOk, bool extensionEnabled, bool permissionGranted,
                                          bool loginItemEnabled);

  private:
    // Runs `task` on the main queue while this controller lives.
    void onMain(std::function<void(ViewController&)> task);

    StatusPageView* view_;
    Environment environment_;
    std::shared_ptr<ViewController*> self_;
};

}  // namespace quorvane
