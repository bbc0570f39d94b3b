#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* kAppGroupIdentifier = "group.app.quorvane.Quorvane";

// The user's real home directory: the password database first, then $HOME.
std::filesystem::path realHomeDirectory();

// Where Safari's bookmarks file is read from: $QUORVANE_SAFARI_BOOKMARKS, else
// the real home + "/Library/Safari/Bookmarks.plist".
std::filesystem::path safariBookmarksPath();

// The user's data home: $XDG_DATA_HOME when it is absolute (a relative one is
// ignored, as the base-directory rules say), else $HOME/.local/share, else the
// real home + "/.local/share".
std::filesystem::path userDataHome();

// The location the system offers as the App Group container:
// $QUORVANE_GROUP_CONTAINER, else the user's data home + "/<group id>".
// Nothing is created here.
std::filesystem::path groupContainerPath();

// The process's temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temporaryDirectory();

// A plain name inside one directory: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(std::string_view name);

// Creates `dir` and its parents; the last component gets `mode`. Returns false
// when the directory does not exist afterwards.
bool createDirectories(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace quorvane
