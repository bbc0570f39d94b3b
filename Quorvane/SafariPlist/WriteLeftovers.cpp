#include "SafariPlist/WriteLeftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "SafariPlist/FileReplacement.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

namespace quorvane {

namespace {

// Unlinks the plain files and links of `directory` whose names start with one
// of `prefixes`; a folder of such a name is left alone. The names are taken
// from the directory's own listing and removed relative to the same open
// directory, so a folder renamed meanwhile sends no removal elsewhere.
void removeIn(const std::filesystem::path& directory, std::initializer_list<std::string_view> prefixes,
              std::vector<std::filesystem::path>& removed) {
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    DIR* listing = ::fdopendir(dirFd);
    if (listing == nullptr) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        for (std::string_view prefix : prefixes) {
            if (name.size() > prefix.size() && name.starts_with(prefix)) {
                names.emplace_back(name);
                break;
            }
        }
    }
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
            continue;
        }
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            removed.push_back(directory / name);
        }
    }
    if (!names.empty()) {
        ::fsync(dirFd);
    }
    ::closedir(listing);
}

}  // namespace

std::vector<std::filesystem::path> WriteLeftovers::remove(
    const std::optional<std::filesystem::path>& container,
    const std::optional<std::filesystem::path>& bookmarksFile) {
    std::vector<std::filesystem::path> removed;
    if (container) {
        // The container's documents and the audit log are written atomically beside themselves.
        removeIn(*container, {kAtomicTempPrefix}, removed);
        removeIn(*container / PlistBackupManager::kDirectoryName,
                 {PlistBackupManager::kDraftPrefix, kAtomicTempPrefix}, removed);
    }
    if (bookmarksFile) {
        // A write goes beside the link's target when Safari's file is a link.
        std::vector<std::filesystem::path> directories;
        for (const auto& file : {*bookmarksFile, file_replacement::replacementTarget(*bookmarksFile)}) {
            std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
            if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
                directories.push_back(std::move(directory));
            }
        }
        for (const auto& directory : directories) {
            removeIn(directory,
                     {PlistWriteSafetySubsystem::kTemporaryPrefix, PlistBackupManager::kRestorePrefix},
                     removed);
        }
    }
    if (!removed.empty()) {
        Logger logger("AppDelegate");
        for (const auto& path : removed) {
            logger.notice("Removed a leftover of an interrupted write: {}", path.string());
        }
    }
    return removed;
}

}  // namespace quorvane
