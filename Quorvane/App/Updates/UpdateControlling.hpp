#pragma once

#include <functional>

namespace quorvane {

// What the Settings window needs of the updater: the user-started check and
// the two automatic settings. The update controller implements it.
class UpdateControlling {
  public:
    virtual ~UpdateControlling() = default;

    // False in a build that does not update itself (made without a feed and
    // a key, or with ones the updater refused) and in a test host: nothing
    // below has any effect then.
    virtual bool updatesItself() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // Called on the main queue whenever canCheckForUpdates may have changed;
    // one observer, replaced by the next call.
    virtual void onCanCheckForUpdatesChanged(std::function<void()> observer) = 0;
    virtual void checkForUpdates() = 0;

    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;
};

}  // namespace quorvane
