/*
 * Clears what interrupted installs left on disk and returns the removed paths. Directories beside
 * the bundle whose names the update installer counts as staging are removed, as are copies in the
 * Applications folder whose names carry a process id that is this process or one not running.
 */
#include "App/Shell/BundleLeftovers.hpp"

#include <signal.h>

#include <cerrno>

#include "App/Install/MoveToApplications.hpp"
#include "App/Updates/UpdateInstaller.hpp"
#include "Platform/EntryRemoval.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

bool BundleLeftovers::processRuns(pid_t pid) {
    // Signal 0 only probes the process. EPERM means it exists under another user, so it counts as
    // running.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<std::filesystem::path> BundleLeftovers::remove(
    const std::optional<std::filesystem::path>& bundle,
    const std::optional<std::filesystem::path>& applicationsFolder, pid_t self,
    const std::function<bool(pid_t)>& running) {
    // Only folders owned by this user are considered.
    const EntryRemoval how{.folders = true, .ownOnly = true};
    Logger logger("AppDelegate");
    std::vector<std::filesystem::path> removed;
    // A bundle path with no parent has no folder to look in, so it is skipped.
    if (bundle && bundle->has_parent_path()) {
        const UpdateInstaller installer(*bundle);
        for (auto& path : removeEntriesNamed(
                 bundle->parent_path(), [&](std::string_view name) { return installer.isStagingName(name); },
                 how)) {
            logger.notice("Removed the staging directory of an interrupted update: {}", path.string());
            removed.push_back(std::move(path));
        }
    }
    if (applicationsFolder) {
        auto leftover = [&](std::string_view name) {
            const auto pid = MoveToApplications::stagingProcess(name);
            // A name with no process id is kept. A name carrying this process's own id counts as a
            // leftover even though that id is running.
            return pid && (*pid == self || !running(*pid));
        };
        for (auto& path : removeEntriesNamed(*applicationsFolder, leftover, how)) {
            logger.notice("Removed the staging copy of an interrupted move to Applications: {}",
                          path.string());
            removed.push_back(std::move(path));
        }
    }
    return removed;
}

}  // namespace quorvane
