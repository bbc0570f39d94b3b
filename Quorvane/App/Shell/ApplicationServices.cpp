#include "App/Shell/ApplicationServices.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <unistd.h>

#include <iterator>

#include "App/Browsers/ExtensionOptions.hpp"
#include "App/Browsers/HostManifestRegistrar.hpp"
#include "App/Browsers/PluginKitRegistry.hpp"
#include "App/DesktopSearch/PopoverSpotlightSource.hpp"
#include "App/DesktopSearch/SearchProvider.hpp"
#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "App/Install/DesktopEntryWriter.hpp"
#include "App/Install/LaunchAtLoginPrompter.hpp"
#include "App/Install/LaunchAtLoginSettingsModel.hpp"
#include "App/Install/LoginItemManager.hpp"
#include "App/Install/MoveToApplications.hpp"
#include "App/Settings/SettingsWindow.hpp"
#include "App/Shell/MemoryReport.hpp"
#include "App/Shell/QtPlatform.hpp"
#include "App/Shell/URLOpenEvent.hpp"
#include "App/URLOpening.hpp"
#include "App/Updates/UpdateAvailability.hpp"
#include "BuildConfig.hpp"
#include "Join/AppGroupDataStore.hpp"
#include "Join/FaviconStore.hpp"
#include "Platform/BackgroundWork.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Relauncher.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "Popover/Views/PopoverRowDelegate.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Popover/Views/QtImageDecoder.hpp"
#include "Storage/DarwinNotifications.hpp"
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
    // The indexer builds its runs here; declared before the indexer, which
    // goes first.
    SerialQueueExecutor spotlightQueue{"app.quorvane.SpotlightIndexer"};
    std::unique_ptr<PopoverSpotlightSource> spotlightSource;
    std::unique_ptr<SpotlightIndexer> spotlightIndexer;
    std::unique_ptr<SearchProvider> searchProvider;
    // Only when a developer asked for it.
    std::unique_ptr<MemoryReport> memoryReport;

    // The search parts read the popover's model: they go before it.
    void releaseSpotlight() {
        searchProvider.reset();
        spotlightIndexer.reset();
        spotlightSource.reset();
    }
};

ApplicationServices::ApplicationServices(MainQueue& mainQueue,
                                         std::optional<std::filesystem::path> extensionExecutable,
                                         const AppGroupManager& appGroup, UserDefaults& defaults,
                                         ModalRunner& alerts)
    : mainQueue_(mainQueue),
      defaults_(defaults),
      extensionExecutable_(std::move(extensionExecutable)),
      globalShortcuts_(std::make_unique<GlobalShortcuts>(defaults)),
      logger_("AppDelegate"),
      appGroup_(appGroup),
      alerts_(alerts),
      shortcuts_(globalShortcuts_.get()),
      owned_(std::make_unique<Owned>(mainQueue, appGroup, alerts, browser_)) {
    if (auto file = MemoryReport::requestedFile()) {
        owned_->memoryReport =
            std::make_unique<MemoryReport>(*file, NotificationToken::shared(), mainQueue_, [this] {
                return measureMemory(BookmarkSyncEngine::shared(mainQueue_).get(), popoverViewModel_.get(),
                                     owned_->spotlightIndexer.get());
            });
    }
}

ApplicationServices::~ApplicationServices() {
    QObject::disconnect(releaseAtQuit_);
    releasePopover();
    if (urlOpenToken_) {
        NotificationToken::shared().removeObserver(kURLOpenNotification, *urlOpenToken_);
    }
}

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

void ApplicationServices::createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer,
                                        std::shared_ptr<URLOpening> urlOpener) {
    PopoverViewModel::Dependencies dependencies;
    dependencies.appGroup = &appGroup_;
    dependencies.mainQueue = &mainQueue_;
    dependencies.notificationObserver = &observer;
    // The delegate owns the data store for the whole run.
    dependencies.dataStore = std::shared_ptr<AppGroupDataStore>(std::shared_ptr<void>(), &dataStore);
    dependencies.defaults = &defaults_;
    dependencies.faviconDecoder = std::make_shared<const QtImageDecoder>();
    dependencies.faviconPixels = PopoverRowDelegate::faviconPixels(FaviconStore::kDefaultIconPixels);
    auto openURL = [urlOpener](const std::string& url) {
        if (urlOpener) {
            urlOpener->open(url);
        }
    };
    dependencies.openURL = openURL;
    dependencies.updateReadyVersionProvider = [] { return UpdateAvailability::shared().readyVersion(); };
    dependencies.installUpdateAction = [] { UpdateAvailability::shared().install(); };
    // The services own the options flow for the whole run.
    dependencies.extensionOptions =
        std::shared_ptr<ExtensionOptionsOpening>(std::shared_ptr<void>(), &owned_->extensionOptions);
    popoverViewModel_ = PopoverViewModel::create(std::move(dependencies));
    popoverFactory_ = std::make_unique<PopoverViewsFactory>(*popoverViewModel_);
    PopoverView::Services services;
    services.openSettings = [this] { showSettingsWindow(); };
    services.openURL = openURL;
    services.bookmarksPath = safariBookmarksPath().string();
    createMenuBar(*popoverViewModel_, *popoverViewModel_, *popoverViewModel_, *popoverFactory_,
                  std::move(services));
    // Released while the delegate, whose observer and data store the model
    // uses, still exists.
    releaseAtQuit_ = QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                      QCoreApplication::instance(), [this] { releasePopover(); });
}

// The window and its views go first, as they read the model; the factory
// before the model it builds over.
void ApplicationServices::releasePopover() {
    // The desktop search reads the model too.
    owned_->releaseSpotlight();
    menuBar_.reset();
    popoverFactory_.reset();
    popoverViewModel_.reset();
}

void ApplicationServices::createMenuBar(MenuBarViewModel& model, PopoverViewBinding& binding,
                                        KeyboardNavigating& navigation, PopoverContentFactory& factory,
                                        PopoverView::Services services) {
    auto* view = new PopoverView(binding, navigation, factory, std::move(services));
    ExtensionOptions* options = &owned_->extensionOptions;
    menuBar_ = std::make_unique<MenuBarController>(
        model,
        MenuBarController::systemEnvironment(
            [options](const std::string& hash, std::function<void()> completion) {
                options->open(hash, std::move(completion));
            }),
        view);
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
    globalShortcuts_->onKeyDown(GlobalShortcuts::togglePopover(), std::move(handler));
}

SpotlightIndexer* ApplicationServices::spotlightIndexer() const {
    return owned_->spotlightIndexer.get();
}

void ApplicationServices::startSpotlightIndexer(std::function<void(const UserActivity&)> continueActivity) {
    if (!popoverViewModel_ || owned_->spotlightIndexer) {
        return;
    }
    const std::optional<std::filesystem::path> container = appGroup_.containerURL();
    const std::optional<std::filesystem::path> directory = SpotlightIndexer::spotlightDirectory(container);
    if (!directory) {
        // Why the directory was refused is logged already.
        Logger("SpotlightIndexer").error("No private directory for the search index: desktop search is off");
        return;
    }
    const std::filesystem::path indexFile = *directory / kSearchIndexFileName;
    owned_->spotlightQueue.post([] { lowerCurrentThreadPriority(); });
    owned_->spotlightSource = std::make_unique<PopoverSpotlightSource>(*popoverViewModel_);
    owned_->spotlightIndexer = std::make_unique<SpotlightIndexer>(SpotlightIndexer::Dependencies{
        *owned_->spotlightSource, std::make_unique<SqliteSearchIndex>(indexFile, mainQueue_),
        *directory / kSpotlightSnapshotFileName, container, mainQueue_, owned_->spotlightQueue});
    owned_->spotlightIndexer->start();
    // The desktop finds the provider through the entry its provider file names.
    installDesktopEntry();
    // Answers while the application runs; without a session bus, one error log.
    owned_->searchProvider = std::make_unique<SearchProvider>(indexFile, std::move(continueActivity));
    owned_->searchProvider->registerOn(QDBusConnection::sessionBus());
}

void ApplicationServices::clearSpotlightSubscriptions() {
    if (owned_->spotlightIndexer) {
        owned_->spotlightIndexer->clearSubscriptions();
    }
}

std::optional<std::string> ApplicationServices::bookmarkURL(const std::string& bookmarkId) {
    if (!popoverViewModel_) {
        return std::nullopt;
    }
    const JoinedBookmark* bookmark = popoverViewModel_->bookmarkById->find(bookmarkId);
    if (bookmark == nullptr) {
        return std::nullopt;
    }
    return std::string(bookmark->url);
}

bool ApplicationServices::showPopoverAtFolder(const std::string& folderId) {
    if (menuBar_ == nullptr) {
        return false;
    }
    menuBar_->showPopover(folderId);
    return true;
}

void ApplicationServices::installDesktopEntry() {
    if (std::exchange(desktopEntryAttempted_, true)) {
        return;
    }
    if (auto writer = DesktopEntryWriter::forRunningBundle()) {
        desktopEntryInstall_ = startInBackground([writer = *writer] { writer.install(); });
    } else {
        logger_.error("The application is not inside its bundle; no desktop entry names it");
    }
}

void ApplicationServices::installURLHandler(std::function<void()> handler) {
    // The desktop entry sends "quorvane:" links to this executable; writing it
    // (and refreshing the desktop's cache) is file work that start-up does not wait for.
    installDesktopEntry();
    // A launch with a link that finds this instance running posts the name;
    // the handler belongs to the main thread.
    MainQueue* mainQueue = &mainQueue_;
    urlOpenToken_ = NotificationToken::shared().addObserver(
        kURLOpenNotification, [mainQueue, handler = std::move(handler)] { mainQueue->post(handler); });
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

// An accessory application has no window of its own to open: activating it
// brings forward whichever of its windows are shown (the popover, Settings).
void ApplicationServices::activateApplication() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

void ApplicationServices::terminateApplication() {
    // Quit once start-up has returned to the event loop.
    mainQueue_.post([] { QCoreApplication::quit(); });
}

}  // namespace quorvane
