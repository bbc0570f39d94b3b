#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* kAppGroupIdentifier = "group.app.quorvane.Quorvane";
// The application's own directory under the user's runtime directory.
inline constexpr const char* kRuntimeDirectoryName = "app.quorvane.Quorvane";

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

// A regular file this process may execute (symlinks followed).
bool isExecutableFile(const std::filesystem::path& path);

// Creates `dir` and its parents; the last component gets `mode`. Returns false
// when the directory does not exist afterwards.
bool createDirectories(const std::filesystem::path& dir, unsigned mode = 0700);

// Makes `dir` (mode 0700) when it is missing and checks that it is a
// directory owned by `owner` (this process's user when none) that nobody else can use, tightening its mode to
// 0700. A link in its place is refused unless `followLink` is set. False, with
// `why` saying what is wrong, when the directory cannot be used: a directory
// of others, or a link planted in a container, would send what we put in it
// elsewhere or let others plant files in it.
// With `tightenMode` unset, a mode other than 0700 is refused instead: in a
// directory others could use until now, files of theirs may wait already.
bool ensurePrivateDirectory(const std::filesystem::path& dir, std::string* why = nullptr,
                            bool followLink = false, std::optional<unsigned> owner = std::nullopt,
                            bool tightenMode = true);

// Where files of ours go that have no container to live in: a directory of
// ours inside $XDG_RUNTIME_DIR when that is absolute, owned by `owner` and
// writable by nobody else; otherwise one inside the temporary directory,
// named with `owner`'s id. Made 0700 when missing; nothing (the refusal
// logged) when what stands at its name is a link, not a directory, not
// `owner`'s or open to others. Never a file's fixed name in a directory that
// others can write.
std::optional<std::filesystem::path> privateRuntimeDirectory(
    const std::optional<std::string>& runtimeDirectory, const std::filesystem::path& temporaryDirectory,
    unsigned owner);
// The same from this process's environment and user.
std::optional<std::filesystem::path> privateRuntimeDirectory();

}  // namespace quorvane
