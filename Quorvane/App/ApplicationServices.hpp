#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "App/BrowserLauncher.hpp"
#include "App/ModalRunner.hpp"
#include "App/ShellServices.hpp"
#include "App/ShortcutStoring.hpp"
#include "App/UpdateControlling.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// The services of the running application. Those that this build does not
// have yet say so in the log and do nothing else.
class ApplicationServices final : public ShellServices {
  public:
    // Without an extension executable (a binary outside its bundle) no browser
    // is told about one.
    ApplicationServices(MainQueue& mainQueue, std::optional<std::filesystem::path> extensionExecutable,
                        const AppGroupManager& appGroup, UserDefaults& defaults, ModalRunner& alerts);
    ~ApplicationServices() override;

    // The stored hot key and the updater, once they exist; until then the
    // Settings window shows their controls disabled.
    void setShortcutStore(ShortcutStoring* shortcuts) { shortcuts_ = shortcuts; }
    void setUpdateController(UpdateControlling* updates) { updates_ = updates; }

    // The options flow every "show the options page" request runs.
    ExtensionOptionsOpening& extensionOptions();
    // One Settings window, made on first request; closing it only hides it.
    void showSettingsWindow();
    // Shows the desktop's autostart folder, where the login item lives.
    void openLoginItemsSettings();

    bool watchdogRunning() override;
    void startWatchdog() override;
    bool moveToApplicationsIfNeeded(const Logger& logger) override;
    void scanExtensionsInBackground(const Logger& logger) override;
    void registerExtensionWithBrowsers() override;
    void startSyncEngine() override;
    void stopSyncEngine() override;
    void createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer) override;
    void togglePopover() override;
    void registerHotKey(std::function<void()> handler) override;
    void startSpotlightIndexer() override;
    void clearSpotlightSubscriptions() override;
    void installURLHandler(std::function<void()> handler) override;
    void startLaunchAtLoginJob(const Logger& logger) override;
    void activateApplication() override;
    void terminateApplication() override;

  private:
    void notYet(std::string_view service) const;
    std::filesystem::path bundlePath() const;

    MainQueue& mainQueue_;
    std::optional<std::filesystem::path> extensionExecutable_;
    Logger logger_;
    const AppGroupManager& appGroup_;
    UserDefaults& defaults_;
    ModalRunner& alerts_;
    ShortcutStoring* shortcuts_ = nullptr;
    UpdateControlling* updates_ = nullptr;
    DesktopBrowserLauncher browser_;
    struct Owned;
    std::unique_ptr<Owned> owned_;
};

}  // namespace quorvane
