#include "App/ApplicationServices.hpp"

#include <QCoreApplication>

#include <cstdlib>
#include <iterator>

#include "App/DesktopEntryWriter.hpp"
#include "App/HostManifestRegistrar.hpp"
#include "App/URLOpenEvent.hpp"
#include "BuildConfig.hpp"
#include "Platform/BackgroundWork.hpp"
#include "Platform/Paths.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {

ApplicationServices::ApplicationServices(MainQueue& mainQueue,
                                         std::optional<std::filesystem::path> extensionExecutable)
    : mainQueue_(mainQueue), extensionExecutable_(std::move(extensionExecutable)), logger_("AppDelegate") {}

ApplicationServices::~ApplicationServices() {
    if (urlOpenToken_) {
        NotificationToken::shared().removeObserver(kURLOpenNotification, *urlOpenToken_);
    }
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

bool ApplicationServices::moveToApplicationsIfNeeded(const Logger&) {
    notYet("The move to Applications");
    return false;
}

void ApplicationServices::scanExtensionsInBackground(const Logger&) {
    notYet("The duplicate-extension scan");
}

void ApplicationServices::registerExtensionWithBrowsers() {
    if (!extensionExecutable_) {
        logger_.error("The extension is not inside this application's bundle; no browser is told about it");
        return;
    }
    std::vector<std::string> origins(std::begin(build::kAllowedOrigins), std::end(build::kAllowedOrigins));
    // The browsers look for host manifests under the home they run with.
    const char* home = std::getenv("HOME");
    const std::filesystem::path browserHome = home != nullptr && *home == '/' ? home : realHomeDirectory();
    HostManifestRegistrar(browserHome, *extensionExecutable_, std::move(origins)).registerHosts();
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

void ApplicationServices::installURLHandler(std::function<void()> handler) {
    // The desktop entry sends "quorvane:" links to this executable; writing it
    // (and refreshing the desktop's cache) is file work that start-up does not wait for.
    if (auto writer = DesktopEntryWriter::forRunningBundle()) {
        desktopEntryInstall_ = startInBackground([writer = *writer] { writer.install(); });
    } else {
        logger_.error("The application is not inside its bundle; no desktop entry sends links to it");
    }
    // A launch with a link that finds this instance running posts the name;
    // the handler belongs to the main thread.
    MainQueue* mainQueue = &mainQueue_;
    urlOpenToken_ = NotificationToken::shared().addObserver(
        kURLOpenNotification, [mainQueue, handler = std::move(handler)] { mainQueue->post(handler); });
}

void ApplicationServices::startLaunchAtLoginJob(const Logger&) {
    notYet("Launch at login");
}

void ApplicationServices::activateApplication() {}

void ApplicationServices::terminateApplication() {
    // Quit once start-up has returned to the event loop.
    mainQueue_.post([] { QCoreApplication::quit(); });
}

}  // namespace quorvane
