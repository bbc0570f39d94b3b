#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Reads a whole regular file. On failure returns nothing and, when asked, the errno.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, int* errorCode = nullptr);

// Reads a whole file as readWholeFile does, comparing it with `known` as it
// goes: when the bytes are the same, nothing is copied, `same` is set and the
// text returned is empty. A reader that keeps the bytes it last parsed thus
// reads a large unchanged file without a second copy of it.
std::optional<std::string> readWholeFileUnlessSame(const std::filesystem::path& path, std::string_view known,
                                                   bool& same, int* errorCode = nullptr);

// Replaces `target` with `data` so that a reader, or a crash at any moment, sees the
// old content or the new one and never a mix: a temporary file in the same
// directory, fsync, rename, then fsync of the directory. An existing target keeps
// its mode; a new one gets `newFileMode`. On failure the target is untouched, the
// temporary file is gone and `errorDescription` says why.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::string* errorDescription = nullptr, unsigned newFileMode = 0600);

// Prefix of the temporary files of atomic writes; no stored value or document
// name can start with it.
inline constexpr std::string_view kAtomicTempPrefix = ".qv-tmp-";

}  // namespace quorvane
