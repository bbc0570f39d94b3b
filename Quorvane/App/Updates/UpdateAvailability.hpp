#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/LocalNotificationCenter.hpp"

namespace quorvane {

// The process's record of an update that is ready to be offered: the updater
// fills it, the popover reads it and runs its install actions. Main thread only.
class UpdateAvailability {
  public:
    static constexpr const char* kDidChangeNotification = "quorvane.updateAvailabilityChanged";

    // Built empty on first use and never destroyed.
    static UpdateAvailability& shared();

    // Changes post kDidChangeNotification on `center`.
    explicit UpdateAvailability(LocalNotificationCenter& center = LocalNotificationCenter::shared());

    const std::optional<std::string>& readyVersion() const { return readyVersion_; }
    // Posts the change notification once when the value differs from the held one.
    void setReadyVersion(std::optional<std::string> version);

    // Starts a user-initiated update check.
    std::function<void()> installHandler;
    // Installs an already downloaded update at once; once set, only replaced.
    std::function<void()> stagedInstallHandler;

    // Forgets the ready version unless a downloaded update waits to be installed.
    void clearUnlessStaged();

    // What the popover's install button does: the staged install when there is
    // one, else the update check, else nothing.
    void install() const;

  private:
    LocalNotificationCenter& center_;
    std::optional<std::string> readyVersion_;
};

}  // namespace quorvane
