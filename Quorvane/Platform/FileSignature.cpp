/*
 * Captures a file's identity, size and timestamps from stat, so two versions can be compared with
 * ==.
 */
#include "Platform/FileSignature.hpp"

#include <sys/stat.h>

namespace quorvane {

std::optional<FileSignature> fileSignature(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link yields its target's signature. A directory or any other
    // non-regular file gives nothing.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return fileSignature(info);
}

FileSignature fileSignature(const struct stat& info) {
    return FileSignature{info.st_dev,          info.st_ino,         info.st_size,        info.st_mtim.tv_sec,
                         info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

}  // namespace quorvane
