#include "App/ApplicationServices.hpp"

#include <QCoreApplication>

#include <cstdlib>
#include <iterator>

#include "App/DesktopEntryWriter.hpp"
#include "App/HostManifestRegistrar.hpp"
#include "App/QtImageDecoder.hpp"
#include "App/QtPlatform.hpp"
#include "App/URLOpenEvent.hpp"
#include "App/URLOpening.hpp"
#include "App/UpdateAvailability.hpp"
#include "BuildConfig.hpp"
#include "Join/AppGroupDataStore.hpp"
#include "Platform/BackgroundWork.hpp"
#include "Platform/Paths.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {

ApplicationServices::ApplicationServices(MainQueue& mainQueue, UserDefaults& defaults,
                                         std::optional<std::filesystem::path> extensionExecutable)
    : mainQueue_(mainQueue),
      defaults_(defaults),
      extensionExecutable_(std::move(extensionExecutable)),
      shortcuts_(std::make_unique<GlobalShortcuts>(defaults)),
      logger_("AppDelegate") {}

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

void ApplicationServices::createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer,
                                        std::shared_ptr<URLOpening> urlOpener) {
    PopoverViewModel::Dependencies dependencies;
    dependencies.appGroup = &AppGroupManager::shared();
    dependencies.mainQueue = &mainQueue_;
    dependencies.notificationObserver = &observer;
    // The delegate owns the data store for the whole run.
    dependencies.dataStore = std::shared_ptr<AppGroupDataStore>(std::shared_ptr<void>(), &dataStore);
    dependencies.defaults = &defaults_;
    dependencies.faviconDecoder = std::make_shared<const QtImageDecoder>();
    dependencies.openURL = [urlOpener](const std::string& url) {
        if (urlOpener) {
            urlOpener->open(url);
        }
    };
    dependencies.updateReadyVersionProvider = [] { return UpdateAvailability::shared().readyVersion(); };
    dependencies.installUpdateAction = [] { UpdateAvailability::shared().install(); };
    popoverViewModel_ = PopoverViewModel::create(std::move(dependencies));
    // Released while the delegate, whose observer and data store it uses, still exists.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     QCoreApplication::instance(), [this] { popoverViewModel_.reset(); });
    notYet("The popover's window and its status item");
}

void ApplicationServices::createMenuBar(MenuBarViewModel& model, PopoverViewBinding& binding,
                                        KeyboardNavigating& navigation, PopoverContentFactory& factory,
                                        PopoverView::Services services) {
    auto* view = new PopoverView(binding, navigation, factory, std::move(services));
    // The options flow comes with the shell's options service; until then the
    // controller logs that it is missing.
    menuBar_ =
        std::make_unique<MenuBarController>(model, MenuBarController::systemEnvironment(nullptr), view);
    view->setClosePopover(menuBar_->closeAction());
}

void ApplicationServices::togglePopover() {
    if (menuBar_ != nullptr) {
        menuBar_->toggle();
    }
}

// The shortcut is declared with its default on first use; the handler runs on
// each press, on the main thread.
void ApplicationServices::registerHotKey(std::function<void()> handler) {
    shortcuts_->onKeyDown(GlobalShortcuts::togglePopover(), std::move(handler));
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
