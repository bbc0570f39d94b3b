/*
 * Deletes the matching entries of one directory, including whole folders, working only through
 * open directory descriptors and never following a link. removeEntriesNamed reads the full listing
 * first, filters the names, then stats and removes each entry relative to the open descriptor.
 * Folders go through removeTreeAt, which walks depth-first and holds one descriptor per level.
 */
#include "Platform/EntryRemoval.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvane {

namespace {

// Deeper than any bundle; each level holds one descriptor.
constexpr int kMaxDepth = 256;


// Returns true when the entry is gone, including when it had already vanished (ENOENT) at the stat
// or the final unlink.
bool removeTree(int directoryFd, const char* name, int depth) {
    struct stat info {};
    if (::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ::unlinkat(directoryFd, name, 0) == 0 || errno == ENOENT;
    }
    // Past kMaxDepth levels the walk stops and reports failure rather than opening more
    // descriptors.
    if (depth > kMaxDepth) {
        return false;
    }
    const int fd = ::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A copied folder may keep a mode that forbids removing what it holds.
    if ((info.st_mode & 0700) != 0700) {
        ::fchmod(fd, (info.st_mode & 07777) | 0700);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    for (const std::string& child : listNames(listing)) {
        // The call comes before && whole, so every child is still attempted after one fails. whole
        // then stays false, and the folder itself is left in place.
        whole = removeTree(fd, child.c_str(), depth + 1) && whole;
    }
    ::closedir(listing);
    return whole && (::unlinkat(directoryFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

bool removeTreeAt(int directoryFd, const char* name) {
    return removeTree(directoryFd, name, 0);
}

std::vector<std::string> listNames(DIR* listing) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

std::vector<std::filesystem::path> removeEntriesNamed(const std::filesystem::path& directory,
                                                      const std::function<bool(std::string_view)>& matches,
                                                      EntryRemoval how) {
    std::vector<std::filesystem::path> removed;
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return removed;
    }
    DIR* listing = ::fdopendir(dirFd);
    if (listing == nullptr) {
        ::close(dirFd);
        return removed;
    }
    std::vector<std::string> names = listNames(listing);
    std::erase_if(names, [&](const std::string& name) { return !matches(name); });
    for (const auto& name : names) {
        struct stat info {};
        // An entry that vanished or cannot be stat'ed is skipped silently. With ownOnly set, an
        // entry owned by another user is skipped too.
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            (how.ownOnly && info.st_uid != ::geteuid())) {
            continue;
        }
        bool gone = false;
        // A link is unlinked itself even when it points to a folder. FIFOs, sockets and devices
        // are left in place.
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
            gone = ::unlinkat(dirFd, name.c_str(), 0) == 0;
        } else if (S_ISDIR(info.st_mode) && how.folders) {
            gone = removeTreeAt(dirFd, name.c_str());
        }
        if (gone) {
            removed.push_back(directory / name);
        }
    }
    // Flushes the directory when any name matched, even if none of them was removed.
    if (!names.empty()) {
        ::fsync(dirFd);
    }
    ::closedir(listing);
    return removed;
}

}  // namespace quorvane
