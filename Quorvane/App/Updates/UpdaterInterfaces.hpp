#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Updates/UpdateControlling.hpp"
#include "App/Updates/UpdateFeed.hpp"

namespace quorvane {

// Whether the user asked for the check that found an update.
struct UserUpdateState {
    bool userInitiated = false;
};

// What the updater asks and tells the program about an update session. All
// calls come on the main thread.
class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    // Whether a scheduled update the driver does not show may be announced
    // quietly by the program instead.
    virtual bool allowsGentleReminders() = 0;
    virtual bool shouldDriverShowScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    virtual void onDriverWillShowUpdate(bool handleShowing, const UpdateItem& item,
                                        UserUpdateState state) = 0;
    virtual void onUpdateAttention(const UpdateItem& item) = 0;
    virtual void onUpdateSessionEnd() = 0;
    // A verified update is staged and will be installed at quit; `installNow`
    // installs it at once and relaunches. True when the program takes over
    // offering the installation.
    virtual bool onUpdateStagedForQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
};

// The updater's own windows. Each answer arrives later, on the main thread;
// nothing here waits for the user.
class UpdateUserDriver {
  public:
    enum class Choice { Install, Later, Skip };
    virtual ~UpdateUserDriver() = default;
    virtual void showUpdateFound(const UpdateItem& item, std::function<void(Choice)> reply) = 0;
    virtual void showNoUpdateFound() = 0;
    virtual void showUpdateError(const std::string& message) = 0;
};

// The updater as the update controller sees it is what the Settings window
// sees of the controller: whether a check can start, the user's check, and
// the two automatic settings.
using Updating = UpdateControlling;

}  // namespace quorvane
