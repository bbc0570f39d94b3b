#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Log.hpp"

namespace quorvane {

class AppGroupDataStore;
class NotificationObserving;
class URLOpening;
struct UserActivity;

// What the application delegate brings up and takes down, one call per
// start-up or termination step, so the order lives in the delegate alone and
// each service can be replaced on its own (and faked in tests).
class ShellServices {
  public:
    virtual ~ShellServices() = default;

    virtual bool watchdogRunning() = 0;
    virtual void startWatchdog() = 0;
    // True when the application is terminating (moved, or quitting while the
    // offer waits): start-up stops there.
    virtual bool moveToApplicationsIfNeeded(const Logger& logger) = 0;
    virtual void scanExtensionsInBackground(const Logger& logger) = 0;
    virtual void registerExtensionWithBrowsers() = 0;
    virtual void startSyncEngine() = 0;
    virtual void stopSyncEngine() = 0;
    // Creates the popover's model over the data store, the observer and the URL
    // opener, and the menu-bar controller with its status item.
    virtual void createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer,
                               std::shared_ptr<URLOpening> urlOpener) = 0;
    virtual void togglePopover() = 0;
    virtual void registerHotKey(std::function<void()> handler) = 0;
    // Mirrors the popover's records into the desktop search index and answers
    // the desktop's search; a chosen result goes to `continueActivity`.
    virtual void startSpotlightIndexer(std::function<void(const UserActivity&)> continueActivity) = 0;
    // Ends the indexer's subscription to the popover's model.
    virtual void clearSpotlightSubscriptions() = 0;
    // The URL of a bookmark in the popover's model; nothing before the model
    // exists or for an unknown id.
    virtual std::optional<std::string> bookmarkURL(const std::string& /*bookmarkId*/) { return std::nullopt; }
    // Shows the popover at a folder through the menu-bar controller; false
    // while there is none.
    virtual bool showPopoverAtFolder(const std::string& /*folderId*/) { return false; }
    virtual void installURLHandler(std::function<void()> handler) = 0;
    virtual void startLaunchAtLoginJob(const Logger& logger) = 0;
    virtual void activateApplication() = 0;
    virtual void terminateApplication() = 0;
};

}  // namespace quorvane
