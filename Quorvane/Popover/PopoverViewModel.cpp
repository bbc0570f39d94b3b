/*
 * Builds and wires the popover's model. The constructor checks and defaults its dependencies,
 * creates the join adapter, grouping, favicon store and place writer, and reads the banners'
 * stored state. create() then calls start(), which registers notification handlers that reach the
 * model through a weak reference on the main queue and posts the first refresh. Cache and data
 * notifications go through scheduleRefresh, which merges them into one queued refresh and delays
 * any that arrive within the cooldown after the last refresh ended. The byte-counting methods feed
 * the memory report.
 */
#include "Popover/PopoverViewModel.hpp"

#include <algorithm>
#include <stdexcept>

#include "Join/FaviconStore.hpp"
#include "Join/SafariDeviceGrouping.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/MainThreadWatchdog.hpp"

namespace quorvane {

namespace {

// A null required dependency throws invalid_argument naming it, so construction fails at once
// instead of at its first use.
template <typename T>
T& required(T* value, const char* what) {
    if (value == nullptr) {
        throw std::invalid_argument(std::string("PopoverViewModel needs ") + what);
    }
    return *value;
}

std::unique_ptr<SafariDeviceGrouping> makeGrouping(const std::optional<std::filesystem::path>& resources) {
    // A script that is missing or fails leaves the popover ungrouped; nothing to report here.
    try {
        return std::make_unique<SafariDeviceGrouping>(resources);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A function-local static is initialised once, even with concurrent callers, and it is shared by
// every model given no persistQueue.
MainQueue& processPersistQueue() {
    // Never destroyed, so that a write still queued at exit has a queue to finish on.
    static SerialQueueExecutor* queue = new SerialQueueExecutor("app.quorvane.PopoverViewModel.persist");
    return *queue;
}

}  // namespace

// Any one of the three token parts counts as connected, whether or not the set is complete.
bool defaultCloudConnected() {
    const auto tokens = KeychainManager::loadOAuthTokens();
    return tokens.accessToken.has_value() || tokens.refreshToken.has_value() ||
           tokens.tokenExpiry.has_value();
}

// start() calls shared_from_this, which needs a shared_ptr already owning the object; the
// constructor is private so this order always holds.
std::shared_ptr<PopoverViewModel> PopoverViewModel::create(Dependencies dependencies) {
    std::shared_ptr<PopoverViewModel> model(new PopoverViewModel(dependencies));
    model->start();
    return model;
}

// Members are initialised in declaration order, so a missing dependency throws before the body
// runs.
PopoverViewModel::PopoverViewModel(Dependencies& dependencies)
    : closePopover(std::move(dependencies.closePopover)),
      appGroup_(required(dependencies.appGroup, "a container gateway")),
      mainQueue_(required(dependencies.mainQueue, "a main queue")),
      clock_(dependencies.clock != nullptr ? *dependencies.clock : Clock::system()),
      notificationObserver_(required(dependencies.notificationObserver, "a notification observer")),
      dataStore_(std::move(dependencies.dataStore)),
      defaults_(required(dependencies.defaults, "user defaults")),
      localNotifications_(dependencies.localNotifications != nullptr ? *dependencies.localNotifications
                                                                     : LocalNotificationCenter::shared()),
      watchdog_(dependencies.watchdog != nullptr ? *dependencies.watchdog : MainThreadWatchdog::shared()),
      openURL_(std::move(dependencies.openURL)),
      installUpdateAction_(std::move(dependencies.installUpdateAction)),
      extensionOptions_(std::move(dependencies.extensionOptions)),
      updateReadyVersionProvider_(std::move(dependencies.updateReadyVersionProvider)),
      cloudConnectedProvider_(std::move(dependencies.cloudConnectedProvider)) {
    // The data store is a shared_ptr, so required() does not cover it.
    if (!dataStore_) {
        throw std::invalid_argument("PopoverViewModel needs a data store");
    }
    // Absent callbacks become no-ops, so later code can call each one without a null check.
    if (!closePopover) {
        closePopover = [] {};
    }
    if (!openURL_) {
        openURL_ = [](const std::string&) {};
    }
    if (!installUpdateAction_) {
        installUpdateAction_ = [] {};
    }
    if (!updateReadyVersionProvider_) {
        updateReadyVersionProvider_ = [] { return std::optional<std::string>(); };
    }
    if (!cloudConnectedProvider_) {
        cloudConnectedProvider_ = defaultCloudConnected;
    }
    adapter_ = std::make_unique<SafariJoinAdapter>(appGroup_, std::move(dependencies.adapterOptions));
    grouping_ = makeGrouping(dependencies.groupingResources);
    auto decoder = dependencies.faviconDecoder ? dependencies.faviconDecoder
                                               : std::make_shared<const PngHeaderImageDecoder>();
    FaviconStore::Options faviconOptions;
    faviconOptions.background = dependencies.faviconQueue;
    faviconOptions.main = &mainQueue_;
    faviconOptions.iconPixels = dependencies.faviconPixels;
    favicons_ = FaviconStore::create(appGroup_, std::move(decoder), faviconOptions);
    placeWriter_ = std::make_unique<BackgroundStorageWriter>(
        appGroup_, dependencies.persistQueue != nullptr ? *dependencies.persistQueue : processPersistQueue(),
        kLogCategory);

    // The update version and cloud flag come from the providers, which by now are set: either
    // given or defaulted above.
    connectCellDismissed = defaults_.boolForKey(kConnectCellDismissedKey);
    updateBannerDismissedVersion = defaults_.stringForKey(kUpdateBannerDismissedVersionKey);
    updateReadyVersion = updateReadyVersionProvider_();
    isCloudConnected = cloudConnectedProvider_();
    watchSearchedData();
    watchAllPublished();
}

void PopoverViewModel::start() {
    std::weak_ptr<PopoverViewModel> weak = weak_from_this();
    // Notification threads never take hold of the model: the last reference
    // must not drop there.
    MainQueue& queue = mainQueue_;
    // Runs the handler inline on the main thread and posts it otherwise. In either case it does
    // nothing once the model is gone.
    auto deliver = [weak, &queue](void (PopoverViewModel::*handler)()) {
        auto call = [weak, handler] {
            if (auto model = weak.lock()) {
                ((*model).*handler)();
            }
        };
        if (queue.isMainThread()) {
            call();
        } else {
            queue.post(call);
        }
    };
    notificationObserver_.observe(kCacheUpdatedNotification,
                                  [deliver] { deliver(&PopoverViewModel::handleCacheUpdatedNotification); });
    notificationObserver_.observe(kDataUpdatedNotification,
                                  [deliver] { deliver(&PopoverViewModel::handleDataUpdatedNotification); });
    updateAvailabilityToken_ = localNotifications_.addObserver(kUpdateAvailabilityChanged, [deliver] {
        deliver(&PopoverViewModel::handleUpdateAvailabilityChanged);
    });
    // Bumps the counter that rows watch for new icons. The weak capture keeps the favicon store
    // from holding the model.
    favicons_->setArrivalHandler([weak] {
        if (auto model = weak.lock()) {
            model->faviconArrivals = *model->faviconArrivals + 1;
        }
    });
    // The first load holds the model: it runs even when nobody else does yet.
    mainQueue_.post([model = shared_from_this()] { model->refresh(); });
}

PopoverViewModel::~PopoverViewModel() {
    notificationObserver_.removeObserver(kCacheUpdatedNotification);
    notificationObserver_.removeObserver(kDataUpdatedNotification);
    // Its background work may hold the store a while longer: it must not
    // decode or post once the model is gone.
    favicons_->stop();
}

void PopoverViewModel::dismissConnectCell() {
    connectCellDismissed = true;
    defaults_.setBool(kConnectCellDismissedKey, true);
}

// With no update ready, nothing is dismissed and nothing is stored.
void PopoverViewModel::dismissUpdateBanner() {
    const std::optional<std::string> version = *updateReadyVersion;
    if (!version) {
        return;
    }
    updateBannerDismissedVersion = version;
    defaults_.setString(kUpdateBannerDismissedVersionKey, *version);
}

void PopoverViewModel::onMainThread(void (PopoverViewModel::*action)()) {
    if (mainQueue_.isMainThread()) {
        (this->*action)();
        return;
    }
    mainQueue_.post([weak = weak_from_this(), action] {
        if (auto model = weak.lock()) {
            ((*model).*action)();
        }
    });
}

void PopoverViewModel::handleCacheUpdatedNotification() {
    onMainThread(&PopoverViewModel::scheduleRefresh);
}

void PopoverViewModel::handleDataUpdatedNotification() {
    onMainThread(&PopoverViewModel::scheduleRefresh);
}

void PopoverViewModel::handleUpdateAvailabilityChanged() {
    refreshUpdateReadyVersion();
}

void PopoverViewModel::refreshUpdateReadyVersion() {
    auto version = updateReadyVersionProvider_();
    // Every assignment notifies subscribers, so an unchanged version is not written back.
    if (version != *updateReadyVersion) {
        updateReadyVersion = std::move(version);
    }
}

// Example with the 500 ms cooldown: a call 200 ms after the last refresh ended posts one timer for
// 300 ms. Calls in that window return without a second timer. When the timer fires it clears the
// flag and calls again, now past the cooldown, so a refresh is queued.
void PopoverViewModel::scheduleRefresh() {
    logger_.info("scheduleRefresh called, pending={}", refreshPending_);
    // A refresh already queued absorbs this trigger, so a burst of notifications costs one reload.
    if (refreshPending_) {
        return;
    }
    if (lastRefreshEndedAt_) {
        // Monotonic time: a wall clock set back must not stretch the cooldown.
        const auto elapsed = clock_.monotonicNow() - *lastRefreshEndedAt_;
        if (elapsed < kRefreshCooldown) {
            const auto delay = std::clamp<std::chrono::nanoseconds>(
                kRefreshCooldown - elapsed, std::chrono::nanoseconds(0), kRefreshCooldown);
            const double cooldownSeconds = std::chrono::duration<double>(kRefreshCooldown).count();
            const double delaySeconds = std::chrono::duration<double>(delay).count();
            logger_.info("scheduleRefresh deferred — within {:f}s cooldown, firing in {:f}s", cooldownSeconds,
                         delaySeconds);
            if (deferredRefreshScheduled_) {
                return;
            }
            deferredRefreshScheduled_ = true;
            mainQueue_.postAfter(delay, [weak = weak_from_this()] {
                if (auto model = weak.lock()) {
                    model->deferredRefreshScheduled_ = false;
                    model->scheduleRefresh();
                }
            });
            return;
        }
    }
    refreshPending_ = true;
    // The model is locked again after refresh() so that the end time, which the cooldown counts
    // from, is taken after the reload has finished.
    mainQueue_.post([weak = weak_from_this()] {
        if (auto model = weak.lock()) {
            model->refresh();
        }
        if (auto model = weak.lock()) {
            model->lastRefreshEndedAt_ = model->clock_.monotonicNow();
        }
    });
}

// Root folders are counted here as their vector plus their id, name and color texts.
void PopoverViewModel::countRecordBytes(HeldBytes& into) const {
    bookmarkById->countRecordBytes(into);
    folderById->countRecordBytes(into);
    into.vector(*rootFolders);
    for (const RootFolder& root : *rootFolders) {
        for (const SharedText* text : {&root.id, &root.name, &root.color}) {
            countHeldBytes(*text, into);
        }
    }
}

void PopoverViewModel::countTableBytes(HeldBytes& into) const {
    bookmarkById->countIndexBytes(into);
    folderById->countIndexBytes(into);
    allBookmarksFlat->countHeldBytes(into);
    allFolderIds->countHeldBytes(into);
    folderChildIdsByParent->countHeldBytes(into);
    mixedChildIdsByFolder->countHeldBytes(into);
}

// The memo's results are counted only when a search has run and is still kept.
void PopoverViewModel::countSearchBytes(HeldBytes& into) const {
    searchIndex_.countHeldBytes(into);
    if (searchMemo_) {
        into.vector(searchMemo_->results.items());
    }
}

}  // namespace quorvane
