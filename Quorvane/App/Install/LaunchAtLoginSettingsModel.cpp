/*
 * Keeps the launch-at-login row's state in fields that the view reads through getters. render
 * turns a status into the switch position, interactivity, caption and button, refresh rereads the
 * manager, and setEnabled switches and then renders. An error from the last switching replaces the
 * caption until a switching succeeds or refresh sees a new status. The two "we just" flags carry a
 * switching on's outcome into later renders.
 */
#include "App/Install/LaunchAtLoginSettingsModel.hpp"

#include "App/Install/ApplicationsFolder.hpp"
#include "App/Install/LaunchAtLoginPrompter.hpp"

namespace quorvane {

LaunchAtLoginSettingsModel::LaunchAtLoginSettingsModel(LoginItemManaging& manager,
                                                       std::filesystem::path bundlePath,
                                                       std::filesystem::path home, UserDefaults& defaults,
                                                       std::function<void()> openLoginItemsSettings)
    : manager_(manager),
      bundlePath_(std::move(bundlePath)),
      home_(std::move(home)),
      defaults_(defaults),
      openLoginItemsSettings_(std::move(openLoginItemsSettings)) {
    // Renders at once so the getters hold real values before any view reads them; no observer is
    // set yet, so none is called.
    render(manager_.status());
}

void LaunchAtLoginSettingsModel::render(LoginItemStatus status) {
    // Each flag lives only while the status stays the one it explains; any other status drops it.
    if (status != LoginItemStatus::requiresApproval) {
        weJustRequestedApproval_ = false;
    }
    if (status != LoginItemStatus::notFound) {
        weJustFailedToRegister_ = false;
    }
    lastRenderedStatus_ = status;
    isOn_ = status == LoginItemStatus::enabled;
    isInteractive_ = true;
    caption_.reset();
    showsOpenLoginItemsButton_ = false;

    const bool inApplications = isInApplicationsFolder(bundlePath_, home_);
    switch (status) {
        case LoginItemStatus::notRegistered:
            if (!inApplications) {
                caption_ = "Available once Quorvane is in your Applications folder.";
                isInteractive_ = false;
            }
            break;
        case LoginItemStatus::enabled:
            if (!inApplications) {
                caption_ =
                    "Quorvane will open at login from its current location. Move it to Applications for "
                    "reliable "
                    "startup. Turning this off here can't be undone until Quorvane is in your Applications "
                    "folder.";
            }
            break;
        case LoginItemStatus::requiresApproval:
            caption_ = weJustRequestedApproval_ ? "Quorvane needs your approval in System Settings."
                                                : "Quorvane was turned off in System Settings.";
            showsOpenLoginItemsButton_ = true;
            break;
        case LoginItemStatus::notFound:
            if (weJustFailedToRegister_) {
                caption_ = "Quorvane couldn't be registered. Try turning this on again.";
            } else {
                caption_ = "Quorvane isn't set to open at login.";
                showsOpenLoginItemsButton_ = true;
            }
            break;
    }
    // An error overrides every caption chosen above and always offers the login-items button.
    if (errorMessage_) {
        showsOpenLoginItemsButton_ = true;
        caption_.reset();
    }
    if (onChange_) {
        onChange_();
    }
}

void LaunchAtLoginSettingsModel::refresh() {
    const LoginItemStatus status = manager_.status();
    // The error stays while the status is unchanged, so refreshing alone doesn't wipe the message
    // of a failed switching.
    if (lastRenderedStatus_ != status) {
        errorMessage_.reset();
    }
    render(status);
}

void LaunchAtLoginSettingsModel::setEnabled(bool on) {
    // Read before switching so that a change of status alone counts as progress.
    const LoginItemStatus before = manager_.status();
    try {
        if (on) {
            manager_.registerItem();
        } else {
            manager_.unregister();
        }
    } catch (const std::exception& error) {
        errorMessage_ = error.what();
        render(manager_.status());
        return;
    }
    const LoginItemStatus after = manager_.status();
    if (on) {
        // Counts as done on enabled, on approval, or on any change: notRegistered to notFound
        // clears the error and sets the failed flag, while notFound staying notFound stores
        // kUnchangedFailure.
        const bool moved = after == LoginItemStatus::enabled || after == LoginItemStatus::requiresApproval ||
                           after != before;
        if (moved) {
            errorMessage_.reset();
        } else {
            errorMessage_ = std::string(kUnchangedFailure);
        }
        if (after == LoginItemStatus::notFound) {
            weJustFailedToRegister_ = true;
        } else if (after == LoginItemStatus::requiresApproval) {
            weJustRequestedApproval_ = true;
        }
    } else {
        errorMessage_.reset();
    }
    render(after);
    // Stored as the raw string, e.g. "requiresApproval"; a thrown error returns above and stores
    // nothing.
    defaults_.setString(LaunchAtLoginPrompter::kLastStatusKey, rawValue(after));
}

void LaunchAtLoginSettingsModel::openLoginItemsSettings() const {
    if (openLoginItemsSettings_) {
        openLoginItemsSettings_();
    }
}

}  // namespace quorvane
