#pragma once

#include <QObject>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "App/Browsers/BrowserLauncher.hpp"
#include "App/DesktopSearch/SpotlightIndexer.hpp"
#include "App/ModalRunner.hpp"
#include "App/Settings/ShortcutStoring.hpp"
#include "App/Shell/GlobalShortcuts.hpp"
#include "App/Shell/ShellServices.hpp"
#include "App/Updates/UpdateControlling.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"
#include "Popover/MenuBarControlling.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/MenuBarController.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// The services of the running application, each brought up by one start-up
// step of the delegate.
class ApplicationServices final : public ShellServices {
  public:
    // Without an extension executable (a binary outside its bundle) no browser
    // is told about one.
    ApplicationServices(MainQueue& mainQueue, std::optional<std::filesystem::path> extensionExecutable,
                        const AppGroupManager& appGroup, UserDefaults& defaults, ModalRunner& alerts);
    ~ApplicationServices() override;
    ApplicationServices(const ApplicationServices&) = delete;
    ApplicationServices& operator=(const ApplicationServices&) = delete;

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
    void createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer,
                       std::shared_ptr<URLOpening> urlOpener) override;
    void togglePopover() override;
    void registerHotKey(std::function<void()> handler) override;
    void startSpotlightIndexer(std::function<void(const UserActivity&)> continueActivity) override;
    void clearSpotlightSubscriptions() override;
    std::optional<std::string> bookmarkURL(const std::string& bookmarkId) override;
    bool showPopoverAtFolder(const std::string& folderId) override;
    void installURLHandler(std::function<void()> handler) override;
    void startLaunchAtLoginJob(const Logger& logger) override;
    void activateApplication() override;
    void terminateApplication() override;

    // The popover's model, from createPopover() until the application quits.
    std::shared_ptr<PopoverViewModel> popoverViewModel() const { return popoverViewModel_; }
    // The stored global shortcuts, for the Settings window's recorder.
    ShortcutStoring& shortcuts() { return *globalShortcuts_; }
    // The tray icon and popover once createPopover ran; nothing before.
    MenuBarControlling* menuBar() const { return menuBar_.get(); }
    // The desktop search indexer once it started; nothing before.
    SpotlightIndexer* spotlightIndexer() const;

    // The tray icon and the popover window around the popover's root view,
    // over the model's three faces; the controller's close action goes to the
    // view. Kept until the process ends.
    void createMenuBar(MenuBarViewModel& model, PopoverViewBinding& binding, KeyboardNavigating& navigation,
                       PopoverContentFactory& factory, PopoverView::Services services);

  private:
    void releasePopover();
    // Writes the desktop entry (only when its bytes changed), once per run,
    // off the main thread.
    void installDesktopEntry();
    std::filesystem::path bundlePath() const;

    MainQueue& mainQueue_;
    UserDefaults& defaults_;
    std::optional<std::filesystem::path> extensionExecutable_;
    std::unique_ptr<GlobalShortcuts> globalShortcuts_;
    std::unique_ptr<MenuBarController> menuBar_;
    Logger logger_;
    std::optional<std::string> urlOpenToken_;
    // Waited for at exit, so the entry is never left half done by us.
    std::future<void> desktopEntryInstall_;
    bool desktopEntryAttempted_ = false;
    std::shared_ptr<PopoverViewModel> popoverViewModel_;
    std::unique_ptr<PopoverContentFactory> popoverFactory_;
    QMetaObject::Connection releaseAtQuit_;
    const AppGroupManager& appGroup_;
    ModalRunner& alerts_;
    ShortcutStoring* shortcuts_ = nullptr;
    UpdateControlling* updates_ = nullptr;
    DesktopBrowserLauncher browser_;
    struct Owned;
    std::unique_ptr<Owned> owned_;
};

}  // namespace quorvane
