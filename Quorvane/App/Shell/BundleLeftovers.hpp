#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane {

// What an update or a move to Applications leaves only when its process dies
// during it: an update's staging directory beside the running bundle, and a
// move's hidden staging copy in the Applications folder it installs into.
// Only names exactly like ours, of this user, are touched.
class BundleLeftovers {
  public:
    // Whether a process of that id runs (one of another user counts).
    static bool processRuns(pid_t pid);

    // Removes them, each as what it is: a link named like one goes, never its
    // target; a folder goes through a walk that follows no link. Only safe
    // while this process holds the single-instance lock, so no other
    // instance's update is at work. A move's copy whose process (not `self`)
    // still runs stays: the move is offered before the lock is taken, so
    // another launch may be copying right now. Returns what was removed.
    static std::vector<std::filesystem::path> remove(
        const std::optional<std::filesystem::path>& bundle,
        const std::optional<std::filesystem::path>& applicationsFolder, pid_t self,
        const std::function<bool(pid_t)>& running = processRuns);
};

}  // namespace quorvane
