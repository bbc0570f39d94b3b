#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvane {

// The files a write leaves behind only when the process dies during it: a
// backup's draft and an atomic write's temporary file in the container (those
// of a write of Safari's bookmarks file about its size), the new file or a
// restore's copy beside Safari's file. Every one carries a hidden name of ours;
// nothing else in those folders (Safari's own temporary files, the backups)
// is ever touched.
class WriteLeftovers {
  public:
    // Removes them. Only safe while this process holds the single-instance
    // lock and has started no writer of its own: the extension, which may be
    // writing a container document meanwhile, holds that document's lock
    // while its temporary file exists, and such a file stays. Without a
    // container only Safari's folder is looked at; without a bookmarks file
    // only the container. Returns what was removed.
    static std::vector<std::filesystem::path> remove(
        const std::optional<std::filesystem::path>& container,
        const std::optional<std::filesystem::path>& bookmarksFile);
};

}  // namespace quorvane
