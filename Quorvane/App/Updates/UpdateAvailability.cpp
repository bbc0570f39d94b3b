/*
 * Keeps the version of an update that is ready to offer, plus the two install actions. Each real
 * change of the version posts the change notification, and install() prefers the staged handler
 * over the check handler.
 */
#include "App/Updates/UpdateAvailability.hpp"

namespace quorvane {

UpdateAvailability& UpdateAvailability::shared() {
    static UpdateAvailability* record = new UpdateAvailability();
    return *record;
}

UpdateAvailability::UpdateAvailability(LocalNotificationCenter& center) : center_(center) {}

void UpdateAvailability::setReadyVersion(std::optional<std::string> version) {
    // Two empty values, or two equal versions, post nothing.
    if (version == readyVersion_) {
        return;
    }
    readyVersion_ = std::move(version);
    center_.post(kDidChangeNotification);
}

void UpdateAvailability::clearUnlessStaged() {
    if (stagedInstallHandler) {
        return;
    }
    setReadyVersion(std::nullopt);
}

void UpdateAvailability::install() const {
    // A copy: the handler may replace itself while it runs.
    if (stagedInstallHandler) {
        auto handler = stagedInstallHandler;
        handler();
    } else if (installHandler) {
        auto handler = installHandler;
        handler();
    }
}

}  // namespace quorvane
