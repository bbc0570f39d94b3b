#pragma once

// Stand-ins for what the Settings window talks to, for the tests, the
// screenshot tool and the benchmark: a stored shortcut, an updater, a login
// item, the options flow and the URL opener, all in memory.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/Install/LoginItemManager.hpp"
#include "App/Settings/SettingsWindow.hpp"
#include "App/Settings/ShortcutStoring.hpp"
#include "App/URLOpening.hpp"
#include "App/Updates/UpdateControlling.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"

namespace quorvane::tools {

class FakeShortcuts final : public ShortcutStoring {
  public:
    // A name that was never set falls back to "Ctrl+Y"; a stored nullopt stays nullopt, so a
    // cleared shortcut differs from an unset one.
    std::optional<std::string> shortcut(const std::string& name) const override {
        auto found = stored.find(name);
        return found != stored.end() ? found->second : std::optional<std::string>("Ctrl+Y");
    }
    void setShortcut(const std::string& name, const std::optional<std::string>& text) override {
        stored[name] = text;
    }
    // Erasing brings back the "Ctrl+Y" fallback.
    void reset(const std::string& name) override { stored.erase(name); }
    std::map<std::string, std::optional<std::string>> stored;
};

class FakeUpdates final : public UpdateControlling {
  public:
    bool selfUpdating = true;
    bool canCheck = true;
    bool checks = true;
    bool downloads = false;
    int checksStarted = 0;
    std::function<void()> observer;

    bool updatesItself() const override { return selfUpdating; }
    bool canCheckForUpdates() const override { return canCheck; }
    // The observer is only stored; a test calls it itself after changing canCheck.
    void onCanCheckForUpdatesChanged(std::function<void()> o) override { observer = std::move(o); }
    // Only counts the calls; nothing else changes.
    void checkForUpdates() override { ++checksStarted; }
    bool automaticallyChecksForUpdates() const override { return checks; }
    void setAutomaticallyChecksForUpdates(bool on) override { checks = on; }
    bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override { downloads = on; }
};

class RecordingOptions final : public ExtensionOptionsOpening {
  public:
    // No folder ever has a hash, and every bookmark hash is empty.
    std::optional<std::string> folderHash(const std::string&) const override { return std::nullopt; }
    std::string bookmarkHash(const std::string&, const std::optional<std::string>&) const override {
        return {};
    }
    // Records the hash and never calls the completion.
    void open(const std::string& hash, std::function<void()>) override { hashes.push_back(hash); }
    std::vector<std::string> hashes;
};

class RecordingOpener final : public URLOpening {
  public:
    void open(const std::string& url) override { urls.push_back(url); }
    std::vector<std::string> urls;
};

// A login item whose status, and whose answers to register and unregister,
// the caller sets.
class FakeLoginItems final : public LoginItemManaging {
  public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // What register() leaves as the status, and what it throws.
    std::optional<LoginItemStatus> afterRegister = LoginItemStatus::enabled;
    std::function<void()> registerError;
    std::vector<std::string> calls;

    // The call is recorded first; if registerError throws, the status stays as it was, and an
    // empty afterRegister also leaves it unchanged.
    void registerItem() override {
        calls.push_back("register");
        if (registerError) {
            registerError();
        }
        if (afterRegister) {
            current = *afterRegister;
        }
    }
    // Always ends at notRegistered, whatever the status was before.
    void unregister() override {
        calls.push_back("unregister");
        current = LoginItemStatus::notRegistered;
    }
    LoginItemStatus status() override { return current; }
};

// Everything a Settings window needs, waiting for approval of the login
// item, with version 1.4 (27).
struct SettingsStandIns {
    FakeLoginItems items;
    FakeShortcuts shortcuts;
    FakeUpdates updates;
    RecordingOptions options;
    RecordingOpener opener;
    InMemoryUserDefaults defaults;

    // Starts the login item at requiresApproval instead of the class default, notRegistered.
    SettingsStandIns() { items.current = LoginItemStatus::requiresApproval; }

    static PlistValue bundleInfo() {
        PlistDictionary info;
        info.insert(PlistBytes("CFBundleShortVersionString"), PlistValue::fromString("1.4"));
        info.insert(PlistBytes("CFBundleVersion"), PlistValue::fromString("27"));
        return PlistValue(std::move(info));
    }
    SettingsWindow::Services services(LaunchAtLoginSettingsModel& model) {
        // The shortcuts, updates, options and opener members are passed by address, so this object
        // must outlive the returned Services.
        return SettingsWindow::Services{model, &shortcuts, &updates, &options, &opener, bundleInfo()};
    }
};

}  // namespace quorvane::tools
