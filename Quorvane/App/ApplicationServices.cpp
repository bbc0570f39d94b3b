#include "App/ApplicationServices.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <unistd.h>

#include <iterator>

#include "App/ExtensionOptions.hpp"
#include "App/HostManifestRegistrar.hpp"
#include "App/LaunchAtLoginPrompter.hpp"
#include "App/LaunchAtLoginSettingsModel.hpp"
#include "App/LoginItemManager.hpp"
#include "App/MoveToApplications.hpp"
#include "App/PluginKitRegistry.hpp"
#include "App/SettingsWindow.hpp"
#include "App/URLOpening.hpp"
#include "BuildConfig.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Relauncher.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {

struct ApplicationServices::Owned {
    Owned(MainQueue& mainQueue, const AppGroupManager& appGroup, ModalRunner& alerts,
          BrowserLaunching& browser)
        : registry(mainQueue), extensionOptions(appGroup, registry, alerts, browser) {}

    PluginKitRegistry registry;
    ExtensionOptions extensionOptions;
    DesktopURLOpener urlOpener;
    std::unique_ptr<LaunchAtLoginSettingsModel> launchAtLoginModel;
    std::unique_ptr<SettingsWindow> settingsWindow;
};

ApplicationServices::ApplicationServices(MainQueue& mainQueue,
                                         std::optional<std::filesystem::path> extensionExecutable,
                                         const AppGroupManager& appGroup, UserDefaults& defaults,
                                         ModalRunner& alerts)
    : mainQueue_(mainQueue),
      extensionExecutable_(std::move(extensionExecutable)),
      logger_("AppDelegate"),
      appGroup_(appGroup),
      defaults_(defaults),
      alerts_(alerts),
      owned_(std::make_unique<Owned>(mainQueue, appGroup, alerts, browser_)) {}

ApplicationServices::~ApplicationServices() = default;

std::filesystem::path ApplicationServices::bundlePath() const {
    // Outside a bundle the executable stands for it: never in an Applications folder.
    return runningBundlePath().value_or(runningExecutablePath().value_or(std::filesystem::path()));
}

ExtensionOptionsOpening& ApplicationServices::extensionOptions() {
    return owned_->extensionOptions;
}

void ApplicationServices::openLoginItemsSettings() {
    const std::filesystem::path autostart = configHomeDirectory() / "autostart";
    createDirectories(autostart, 0755);
    owned_->urlOpener.open(
        QUrl::fromLocalFile(QString::fromStdString(autostart.string())).toString().toStdString());
}

void ApplicationServices::showSettingsWindow() {
    if (!owned_->settingsWindow) {
        owned_->launchAtLoginModel = std::make_unique<LaunchAtLoginSettingsModel>(
            LoginItemManager::shared(), bundlePath(), desktopHomeDirectory(), defaults_,
            [this] { openLoginItemsSettings(); });
        owned_->settingsWindow = std::make_unique<SettingsWindow>(SettingsWindow::Services{
            *owned_->launchAtLoginModel, shortcuts_, updates_, &owned_->extensionOptions, &owned_->urlOpener,
            SettingsWindow::readBundleInfo(bundlePath())});
    }
    owned_->settingsWindow->show();
    owned_->settingsWindow->raise();
    owned_->settingsWindow->activateWindow();
}

void ApplicationServices::notYet(std::string_view service) const {
    logger_.info("{} is not available in this build yet", service);
}

bool ApplicationServices::watchdogRunning() {
    return MainThreadWatchdog::shared().isRunning();
}

void ApplicationServices::startWatchdog() {
    MainThreadWatchdog::shared().start(mainQueue_);
}

bool ApplicationServices::moveToApplicationsIfNeeded(const Logger& logger) {
    const auto executable = runningExecutablePath();
    MoveToApplications::Environment environment;
    environment.bundlePath = runningBundlePath();
    environment.executableName = executable ? executable->filename() : "Quorvane";
    environment.home = desktopHomeDirectory();
    environment.container = appGroup_.containerURL();
    environment.processId = ::getpid();
    environment.runner = &alerts_;
    environment.relaunch = [](const std::filesystem::path& installed) {
        return relaunchAfterExit(installed, ::getpid());
    };
    environment.terminate = [this] { terminateApplication(); };
    environment.moveToTrash = [](const std::filesystem::path& path) {
        // Qt falls back to the working directory when the data home has no
        // Trash yet: make the desktop's own Trash exist first.
        const std::filesystem::path trash =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/Trash";
        createDirectories(trash / "files", 0700);
        createDirectories(trash / "info", 0700);
        return QFile::moveToTrash(QString::fromStdString(path.string()));
    };
    return MoveToApplications(std::move(environment)).moveToApplicationsIfNeeded(logger);
}

void ApplicationServices::scanExtensionsInBackground(const Logger& logger) {
    owned_->registry.scanInBackground(
        PluginKitRegistry::fileExists, [this, logger](std::vector<std::string> copies) {
            PluginKitRegistry::reportDuplicatesIfNeeded(copies, logger, alerts_, browser_);
        });
}

void ApplicationServices::registerExtensionWithBrowsers() {
    if (!extensionExecutable_) {
        logger_.error("The extension is not inside this application's bundle; no browser is told about it");
        return;
    }
    std::vector<std::string> origins(std::begin(build::kAllowedOrigins), std::end(build::kAllowedOrigins));
    // The browsers look for host manifests under the home they run with.
    HostManifestRegistrar(desktopHomeDirectory(), *extensionExecutable_, std::move(origins),
                          configHomeDirectory())
        .registerHosts();
}

void ApplicationServices::startSyncEngine() {
    BookmarkSyncEngine::shared(mainQueue_)->start();
}

// Created here when start-up never reached the engine (a duplicate launch), as
// stopping the shared engine always does.
void ApplicationServices::stopSyncEngine() {
    BookmarkSyncEngine::shared(mainQueue_)->stop();
}

void ApplicationServices::createPopover(AppGroupDataStore&, NotificationObserving&) {
    notYet("The popover and its status item");
}

void ApplicationServices::togglePopover() {
    notYet("The popover");
}

void ApplicationServices::registerHotKey(std::function<void()>) {
    notYet("The global hot key togglePopover");
}

void ApplicationServices::startSpotlightIndexer() {
    notYet("The desktop search index");
}

void ApplicationServices::clearSpotlightSubscriptions() {}

void ApplicationServices::installURLHandler(std::function<void()>) {
    notYet("The URL-open handler");
}

void ApplicationServices::startLaunchAtLoginJob(const Logger& logger) {
    owned_->registry.scanInBackground(
        PluginKitRegistry::fileExists, [this, logger](std::vector<std::string> copies) {
            LaunchAtLoginPrompter::evaluate(
                copies, LaunchAtLoginPrompter::Context{LoginItemManager::shared(), defaults_, logger,
                                                       bundlePath(), desktopHomeDirectory(), alerts_,
                                                       [this] { openLoginItemsSettings(); }});
        });
}

void ApplicationServices::activateApplication() {}

void ApplicationServices::terminateApplication() {
    // Quit once start-up has returned to the event loop.
    mainQueue_.post([] { QCoreApplication::quit(); });
}

}  // namespace quorvane
