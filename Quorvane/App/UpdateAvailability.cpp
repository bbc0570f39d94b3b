/*
 * Keeps the process-wide ready version and the install handlers in one singleton that is never
 * freed, and calls the change observer only when setReadyVersion really changes the version.
 */
#include "App/UpdateAvailability.hpp"

namespace quorvane {

UpdateAvailability& UpdateAvailability::shared() {
    static UpdateAvailability* record = new UpdateAvailability();
    return *record;
}

void UpdateAvailability::setReadyVersion(std::optional<std::string> version) {
    if (version == readyVersion_) {
        return;
    }
    readyVersion_ = std::move(version);
    if (changeObserver_) {
        changeObserver_();
    }
}

// A staged install handler keeps the offered version in place.
void UpdateAvailability::clearUnlessStaged() {
    if (!stagedInstallHandler_) {
        setReadyVersion(std::nullopt);
    }
}

void UpdateAvailability::reset() {
    readyVersion_.reset();
    installHandler_ = nullptr;
    stagedInstallHandler_ = nullptr;
    changeObserver_ = nullptr;
}

}  // namespace quorvane
