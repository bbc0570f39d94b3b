#pragma once

#include <functional>
#include <memory>

#include "App/Updates/UpdateAvailability.hpp"
#include "App/Updates/UpdateControlling.hpp"
#include "App/Updates/UpdaterInterfaces.hpp"
#include "Platform/MainQueue.hpp"

namespace quorvane {

// The program's side of the updater: answers its callbacks, mirrors whether a
// check can start, and keeps the update availability record that the popover
// shows current. Main thread only.
class UpdateController final : public UpdateControlling, public UpdaterDelegate {
  public:
    // Builds the updater with this controller as its delegate and starts it
    // when asked to.
    using UpdaterFactory = std::function<std::unique_ptr<Updating>(UpdaterDelegate& delegate, bool start)>;

    UpdateController(bool startingUpdater, UpdaterFactory factory, MainQueue& mainQueue,
                     UpdateAvailability& availability = UpdateAvailability::shared());
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // UpdateControlling
    bool updatesItself() const override { return updater_->updatesItself(); }
    bool canCheckForUpdates() const override { return canCheckForUpdates_; }
    void onCanCheckForUpdatesChanged(std::function<void()> observer) override;
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool enabled) override;

    // UpdaterDelegate
    bool allowsGentleReminders() override { return true; }
    bool shouldDriverShowScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
    void onDriverWillShowUpdate(bool handleShowing, const UpdateItem& item, UserUpdateState state) override;
    void onUpdateAttention(const UpdateItem& item) override;
    void onUpdateSessionEnd() override;
    bool onUpdateStagedForQuit(const UpdateItem& item, std::function<void()> installNow) override;

    Updating* updater() { return updater_.get(); }

  private:
    MainQueue& mainQueue_;
    UpdateAvailability& availability_;
    std::unique_ptr<Updating> updater_;
    bool canCheckForUpdates_ = false;
    std::function<void()> canCheckObserver_;
    std::shared_ptr<UpdateController*> self_;
};

}  // namespace quorvane
