#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvane {

// The files a write of Safari's bookmarks file leaves behind only when the
// process dies during it, each about the size of the file: a backup's draft
// and an atomic write's temporary file in the container, the new file or a
// restore's copy beside Safari's file. Every one carries a hidden name of ours;
// nothing else in those folders (Safari's own temporary files, the backups)
// is ever touched.
class WriteLeftovers {
  public:
    // Removes them. Only safe while no other writer of ours can be at work,
    // that is while this process holds the single-instance lock. Without a
    // container only Safari's folder is looked at; without a bookmarks file
    // only the container. Returns what was removed.
    static std::vector<std::filesystem::path> remove(
        const std::optional<std::filesystem::path>& container,
        const std::optional<std::filesystem::path>& bookmarksFile);
};

}  // namespace quorvane
