#pragma once

#include <filesystem>
#include <string_view>

namespace quorvane {

// The pieces of replacing Safari's bookmarks file so that a crash at any
// moment leaves the old file or the new one. Each failure throws PlatformError.
namespace file_replacement {

// The file a replacement of `path` must take the place of: the link's final
// target when `path` is a symbolic link (the link stays a link), else `path`.
std::filesystem::path replacementTarget(const std::filesystem::path& path);

// The permission bits to give a file that replaces `target`: its own when it
// exists, else `fallback`.
unsigned modeToKeep(const std::filesystem::path& target, unsigned fallback = 0600);

// Creates `path` (which must not exist) with `data` and `mode`, on disk
// (fsync) before it returns. `faultPrefix` names the fault points of the
// steps ("<prefix>.create", "<prefix>.partial", "<prefix>.fsync"); an empty
// one has none, for writes off the calling thread.
void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode,
                  std::string_view faultPrefix);

// Renames `from` over `to` and makes the rename durable (fsync of the directory).
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the directory's entries durable (fsync); best effort.
void syncDirectory(const std::filesystem::path& directory);

// Best-effort removal; whether nothing is left at the path.
bool removeQuietly(const std::filesystem::path& path);

}  // namespace file_replacement

}  // namespace quorvane
