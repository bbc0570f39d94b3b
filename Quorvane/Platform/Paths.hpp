#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* kAppGroupIdentifier = "group.app.quorvane.Quorvane";

// The user's real home directory: the password database first, then $HOME.
std::filesystem::path realHomeDirectory();

// The home the desktop session runs with (browsers, autostart, Trash, the
// Applications folder): $HOME when it is absolute, else realHomeDirectory().
std::filesystem::path desktopHomeDirectory();

// $XDG_CONFIG_HOME when it is absolute, else desktopHomeDirectory()/.config.
std::filesystem::path configHomeDirectory();

// Where Safari's bookmarks file is read from: $QUORVANE_SAFARI_BOOKMARKS, else
// the real home + "/Library/Safari/Bookmarks.plist".
std::filesystem::path safariBookmarksPath();

// The location the system offers as the App Group container:
// $QUORVANE_GROUP_CONTAINER, else ${XDG_DATA_HOME:-$HOME/.local/share}/<group id>.
// Nothing is created here.
std::filesystem::path groupContainerPath();

// The process's temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

// A plain name inside one directory: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(std::string_view name);

// A regular file this process may execute (symlinks followed).
bool isExecutableFile(const std::filesystem::path& path);

// Creates `dir` and its parents; the last component gets `mode`. Returns false
// when the directory does not exist afterwards.
bool createDirectories(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace quorvane
