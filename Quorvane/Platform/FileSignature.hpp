#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane {

// What tells one version of a file from the next without reading it: an
// atomic replacement gives a new inode, a write in place new times.
struct FileSignature {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// The signature of the regular file at `path`; nothing when there is none.
std::optional<FileSignature> fileSignature(const std::filesystem::path& path);
FileSignature fileSignature(const struct stat& info);

}  // namespace quorvane
