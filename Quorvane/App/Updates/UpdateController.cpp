/*
 * Owns the updater, which the factory builds with this controller as its delegate, and turns the
 * updater's callbacks into changes of the shared availability record. Whether a check can start is
 * cached and refreshed on each updater callback before the one observer hears of it. The install
 * handler given to the record reaches this controller only through a shared pointer that the
 * destructor sets to null, so a handler that outlives the controller does nothing.
 */
#include "App/Updates/UpdateController.hpp"

namespace quorvane {

UpdateController::UpdateController(bool startingUpdater, UpdaterFactory factory, MainQueue& mainQueue,
                                   UpdateAvailability& availability)
    : mainQueue_(mainQueue), availability_(availability), self_(std::make_shared<UpdateController*>(this)) {
    updater_ = factory(*this, startingUpdater);
    // The initial value, then every change.
    canCheckForUpdates_ = updater_->canCheckForUpdates();
    updater_->onCanCheckForUpdatesChanged([this] {
        canCheckForUpdates_ = updater_->canCheckForUpdates();
        if (canCheckObserver_) {
            canCheckObserver_();
        }
    });
    if (startingUpdater) {
        std::weak_ptr<UpdateController*> weak = self_;
        availability_.installHandler = [weak] {
            auto self = weak.lock();
            if (self && *self != nullptr) {
                (*self)->checkForUpdates();
            }
        };
    }
}

UpdateController::~UpdateController() {
    *self_ = nullptr;
    if (updater_) {
        // Unhooked first, because canCheckObserver_ is destroyed before updater_ and the callback
        // captures this.
        updater_->onCanCheckForUpdatesChanged(nullptr);
    }
}

void UpdateController::onCanCheckForUpdatesChanged(std::function<void()> observer) {
    canCheckObserver_ = std::move(observer);
}

void UpdateController::checkForUpdates() {
    updater_->checkForUpdates();
}

bool UpdateController::automaticallyChecksForUpdates() const {
    return updater_->automaticallyChecksForUpdates();
}

void UpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    updater_->setAutomaticallyChecksForUpdates(enabled);
}

bool UpdateController::automaticallyDownloadsUpdates() const {
    return updater_->automaticallyDownloadsUpdates();
}

void UpdateController::setAutomaticallyDownloadsUpdates(bool enabled) {
    updater_->setAutomaticallyDownloadsUpdates(enabled);
}

bool UpdateController::shouldDriverShowScheduledUpdate(const UpdateItem&, bool immediateFocus) {
    return immediateFocus;
}

void UpdateController::onDriverWillShowUpdate(bool handleShowing, const UpdateItem& item,
                                              UserUpdateState state) {
    // Records the version only when handleShowing is false and the check was not user-initiated.
    if (!handleShowing && !state.userInitiated) {
        availability_.setReadyVersion(item.displayVersion);
    }
}

void UpdateController::onUpdateAttention(const UpdateItem&) {
    // Once the update has the user's attention, the popover's offer goes, unless a downloaded
    // update still waits.
    availability_.clearUnlessStaged();
}

void UpdateController::onUpdateSessionEnd() {
    availability_.clearUnlessStaged();
}

bool UpdateController::onUpdateStagedForQuit(const UpdateItem& item, std::function<void()> installNow) {
    // The record outlives every controller, so the task needs none.
    mainQueue_.post(
        [&availability = availability_, version = item.displayVersion, installNow = std::move(installNow)] {
            availability.setReadyVersion(version);
            availability.stagedInstallHandler = installNow;
        });
    // Answered at once; the record only changes later, when the posted task runs on the main
    // queue.
    return true;
}

}  // namespace quorvane
