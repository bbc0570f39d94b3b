#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Far above any real file of ours, and below what a process can hold: a
// container file, Safari's bookmarks file.
inline constexpr std::size_t kMaxContainerFileBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxBookmarksFileBytes = std::size_t{1} << 30;

// Reads a whole regular file of at most `maxBytes`. On failure returns nothing
// and, when asked, the errno: a FIFO, a device or a socket in the file's place
// (which could block or never end) gives EINVAL without being read, a
// directory EISDIR, a longer file EFBIG.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, int* errorCode = nullptr,
                                         std::size_t maxBytes = kMaxContainerFileBytes);

// Reads a whole file as readWholeFile does, comparing it with `known` as it
// goes: when the bytes are the same, nothing is copied, `same` is set and the
// text returned is empty. A reader that keeps the bytes it last parsed thus
// reads a large unchanged file without a second copy of it.
std::optional<std::string> readWholeFileUnlessSame(const std::filesystem::path& path, std::string_view known,
                                                   bool& same, int* errorCode = nullptr,
                                                   std::size_t maxBytes = kMaxContainerFileBytes);

// Replaces `target` with `data` so that a reader, or a crash at any moment, sees the
// old content or the new one and never a mix: a temporary file in the same
// directory, fsync, rename, then fsync of the directory. An existing target keeps
// its mode; a new one gets `newFileMode`. On failure the target is untouched, the
// temporary file is gone and `errorDescription` says why.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::string* errorDescription = nullptr, unsigned newFileMode = 0600);

// Opens a log file to add lines at its end (O_APPEND, O_CLOEXEC), creating it
// with `newFileMode` when `create` is set. Never through a link planted in its
// place (whose target could be any file the user can write), and never a FIFO
// or a device; -1 with errno set otherwise (ELOOP, EINVAL).
int openForAppending(const std::filesystem::path& path, bool create, unsigned newFileMode = 0600);

// Prefix of the temporary files of atomic writes; no stored value or document
// name can start with it.
inline constexpr std::string_view kAtomicTempPrefix = ".qv-tmp-";

}  // namespace quorvane
