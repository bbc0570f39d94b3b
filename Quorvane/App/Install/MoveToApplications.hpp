#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "App/ModalRunner.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

// At launch, outside an Applications folder: the offer to install this copy
// as ~/Applications/Quorvane.app and start it from there.
class MoveToApplications {
  public:
    struct Environment {
        // The running bundle; nothing outside a bundle (no offer then).
        std::optional<std::filesystem::path> bundlePath;
        std::filesystem::path executableName = "Quorvane";
        std::filesystem::path home;
        // Where host.lock lives: a copy that another process runs is never replaced.
        std::optional<std::filesystem::path> container;
        pid_t processId = 0;
        ModalRunner* runner = nullptr;
        // Starts the installed executable once this process has ended.
        std::function<bool(const std::filesystem::path& executable)> relaunch;
        std::function<void()> terminate;
        // Moves a path to the desktop's Trash; false when it could not.
        std::function<bool(const std::filesystem::path& path)> moveToTrash;
        Clock* clock = nullptr;
    };

    static constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";

    explicit MoveToApplications(Environment environment);

    // True when the application is terminating: it was moved, or it quits
    // while the offer waits. Start-up stops then.
    bool moveToApplicationsIfNeeded(const Logger& logger);

    // Copies `source` into place at `target` through a hidden staging copy
    // beside it, then sends the source to the Trash. Throws std::system_error
    // when the copy or the placement fails; no staging copy is left then.
    void installIntoApplications(const std::filesystem::path& source,
                                 const std::filesystem::path& target) const;

    static Alert offerAlert();
    std::filesystem::path stagingPath(const std::filesystem::path& target) const;
    // The process whose staging copy `name` names, or nothing for any other name.
    static std::optional<pid_t> stagingProcess(std::string_view name);

  private:
    bool anotherProcessHoldsTheLock() const;

    Environment environment_;
};

// Copies a directory tree: modes kept, symlinks copied as symlinks; a FIFO,
// socket or device in it fails the copy (std::system_error).
void copyTreePreserving(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quorvane
