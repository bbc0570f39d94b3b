/*
 * Runs the application's start-up sequence in a fixed order once the event loop is up, and undoes
 * part of it at termination. Launching checks the watchdog setting, offers a move to Applications,
 * takes the single-instance lock, clears leftovers from interrupted writes, then starts browser
 * registration, identity, sync, popover, hot key, desktop search, data-change observing, the URL
 * handler and the launch-at-login job. Every callback handed out holds only a weak pointer to a
 * shared slot holding this delegate, and the destructor empties that slot, so a late callback does
 * nothing.
 */
#include "App/Shell/AppDelegate.hpp"

#include <unistd.h>

#include "App/DesktopSearch/SpotlightRouting.hpp"
#include "App/HostLock.hpp"
#include "App/Shell/BundleLeftovers.hpp"
#include "App/Shell/URLOpenEvent.hpp"
#include "SafariPlist/WriteLeftovers.hpp"
#include "Storage/KeychainManager.hpp"

namespace quorvane {

AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)),
      logger_("AppDelegate"),
      dataStore_(environment_.appGroup),
      self_(std::make_shared<AppDelegate*>(this)) {
    // Without a supplied opener a desktop one is made, so urlOpener() and continueUserActivity can
    // always dereference it.
    if (!environment_.urlOpener) {
        environment_.urlOpener = std::make_shared<DesktopURLOpener>();
    }
}

// A callback that already locked the weak pointer still holds the slot; emptying it makes that
// callback skip its call.
AppDelegate::~AppDelegate() {
    *self_ = nullptr;
}

void AppDelegate::logLifecycle(std::string_view line) const {
    logger_.info("{}", line);
}

void AppDelegate::applicationDidFinishLaunching() {
    auto& services = environment_.services;
    // Returning before anything else keeps a test host from starting any service or taking the
    // lock.
    if (environment_.testHost) {
        return;
    }
    if (environment_.defaults.boolForKey(kWatchdogDefaultsKey) && !services.watchdogRunning()) {
        services.startWatchdog();
    }
    // When the move reports true, this launch does not go on to start anything here.
    if (services.moveToApplicationsIfNeeded(logger_)) {
        return;
    }
    // Another instance holds the lock: a launch carrying a link asks that instance to come
    // forward, then this one quits.
    if (!acquireSingleInstanceLock()) {
        if (environment_.launchedWithURL) {
            environment_.notifications.center().post(kURLOpenNotification);
        }
        logger_.info("{}", kDuplicateLaunchMessage);
        services.terminateApplication();
        return;
    }
    // Holding the lock, this process is the only application of ours, and it
    // has started no writer yet: a hidden temporary file or staging directory
    // of ours was left by one that died mid-write, mid-update or mid-move,
    // unless an extension is writing it right now, which its lock tells.
    if (lockFD_ >= 0) {
        WriteLeftovers::remove(environment_.appGroup.containerURL(), environment_.bookmarksFile);
        BundleLeftovers::remove(environment_.bundle, environment_.applicationsFolder, ::getpid());
    }
    // Our manifests first, so the scan never reads one while it is rewritten.
    services.registerExtensionWithBrowsers();
    services.scanExtensionsInBackground(logger_);

    // Each identifier is read from the keychain, created there when absent, and both are written
    // to the shared data store.
    const std::string cloudDeviceId =
        KeychainManager::loadOrCreateDeviceIdentifier(KeychainManager::kCloudDeviceIdAccount);
    const std::string localInstallId =
        KeychainManager::loadOrCreateDeviceIdentifier(KeychainManager::kLocalInstallIdAccount);
    dataStore_.writeIdentity(cloudDeviceId, localInstallId);
    dataStore_.ensureDeviceName(kDefaultDeviceName);

    services.startSyncEngine();

    // The delegate keeps the observer alive because createPopover receives it by reference.
    observer_ = std::make_unique<DarwinNotificationObserver>(environment_.notifications);
    services.createPopover(dataStore_, *observer_, environment_.urlOpener);

    std::weak_ptr<AppDelegate*> weak = self_;
    services.registerHotKey([weak] {
        if (auto self = weak.lock(); self && *self) {
            (*self)->toggleFromHotKey();
        }
    });
    services.startSpotlightIndexer([weak](const UserActivity& activity) {
        if (auto self = weak.lock(); self && *self) {
            (*self)->continueUserActivity(activity);
        }
    });

    // The token is kept so applicationWillTerminate can remove this observer.
    dataUpdatedToken_ = environment_.notifications.addObserver(kDataUpdatedNotification, [weak] {
        if (auto self = weak.lock(); self && *self) {
            (*self)->onDataUpdated();
        }
    });

    services.installURLHandler([weak] {
        if (auto self = weak.lock(); self && *self) {
            (*self)->handleURL();
        }
    });
    services.startLaunchAtLoginJob(logger_);
}

// Held keeps the descriptor in lockFD_, which is what lets start-up clear leftovers. NoLock lets
// start-up go on but leaves lockFD_ at -1, so no leftovers are cleared. HeldByAnother stops the
// launch.
bool AppDelegate::acquireSingleInstanceLock() {
    auto result = HostLock::acquire(environment_.appGroup.containerURL());
    switch (result.outcome) {
        case HostLock::Outcome::Held:
            lockFD_ = result.fd;
            return true;
        case HostLock::Outcome::NoLock:
            return true;
        case HostLock::Outcome::HeldByAnother:
            return false;
    }
    // An outcome outside the three cases also lets start-up continue.
    return true;
}

void AppDelegate::toggleFromHotKey() {
    environment_.services.togglePopover();
}

void AppDelegate::onDataUpdated() {
    // Delivered on the notification thread: the reload belongs to the main thread.
    std::weak_ptr<AppDelegate*> weak = self_;
    // The posted block checks the slot again, since the delegate may be gone by the time the main
    // queue runs it.
    environment_.mainQueue.post([weak] {
        if (auto self = weak.lock(); self && *self) {
            (*self)->dataStore_.reload();
        }
    });
}

void AppDelegate::handleURL() {
    logger_.debug("A URL-open event arrived; bringing the application forward");
    environment_.services.activateApplication();
}

bool AppDelegate::continueUserActivity(const UserActivity& activity) {
    ShellServices& services = environment_.services;
    // The lambdas capture the services by reference, so the route is only valid for this
    // synchronous call.
    SpotlightRoute route{[&services](const std::string& id) { return services.bookmarkURL(id); },
                         [&services](const std::string& folderId) { services.showPopoverAtFolder(folderId); },
                         *environment_.urlOpener, logger_};
    return routeSpotlightActivity(activity, route);
}

void AppDelegate::applicationWillTerminate() {
    environment_.services.clearSpotlightSubscriptions();
    environment_.services.stopSyncEngine();
    // Resetting the token makes a second call skip the removal.
    if (dataUpdatedToken_) {
        environment_.notifications.removeObserver(kDataUpdatedNotification, *dataUpdatedToken_);
        dataUpdatedToken_.reset();
    }
}

}  // namespace quorvane
