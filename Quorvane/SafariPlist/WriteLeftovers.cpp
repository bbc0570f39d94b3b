#include "SafariPlist/WriteLeftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/AtomicFile.hpp"
#include "Platform/EntryRemoval.hpp"
#include "Platform/FileCoordinator.hpp"
#include "Platform/FileNames.hpp"
#include "Platform/Log.hpp"
#include "Platform/UniqueFd.hpp"
#include "SafariPlist/FileReplacement.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

namespace quorvane {

namespace {

// The plain files and links of `directory` whose names `matches` accepts; a
// folder of such a name is left alone.
void removeMatching(const std::filesystem::path& directory,
                    const std::function<bool(std::string_view)>& matches,
                    std::vector<std::filesystem::path>& removed) {
    auto found = removeEntriesNamed(directory, matches);
    removed.insert(removed.end(), found.begin(), found.end());
}

// Those whose names start with one of `prefixes`.
void removeIn(const std::filesystem::path& directory, std::initializer_list<std::string_view> prefixes,
              std::vector<std::filesystem::path>& removed) {
    removeMatching(
        directory,
        [&](std::string_view name) {
            return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
                return name.size() > prefix.size() && name.starts_with(prefix);
            });
        },
        removed);
}

// Whether `sidecar`, a name in the sidecars' folder, may be the lock of the
// document that the atomic write's temporary file `temporary` was for. The
// sidecar is that document's name and the suffix when it fits; when it does
// not, both names were shortened and carry the digest of the document's name.
bool mayGuard(std::string_view sidecar, std::string_view temporary) {
    if (!sidecar.ends_with(FileCoordinator::kSidecarSuffix)) {
        return false;
    }
    const std::string_view document =
        sidecar.substr(0, sidecar.size() - FileCoordinator::kSidecarSuffix.size());
    if (isAtomicTemporaryOf(temporary, document)) {
        return true;
    }
    const auto digest = shortenedNameDigest(sidecar, FileCoordinator::kSidecarSuffix.size());
    return digest && atomicTemporaryTargetDigest(temporary) == digest;
}

// Tells the atomic writes' temporary files in the container that no write can
// still be making. Whoever writes a container document (the extension, this
// application's threads) holds that document's exclusive lock from the
// temporary file's creation to its rename or removal, and the lock's sidecar
// is never removed. So once the container has been listed, a temporary file
// found in the listing whose document's lock is free was left by a write that
// ended without it; and a lock taken to tell is kept until the file is gone, so
// no writer can begin on that document meanwhile. A lock that cannot be tried
// counts as held: the file stays for a later start-up. The files that this
// application alone writes there without that lock (the audit log, the search
// snapshot) have no sidecar, and no writer yet while it starts.
class ContainerTemporaries {
  public:
    explicit ContainerTemporaries(const std::filesystem::path& container)
        : sidecars_(FileCoordinator::sidecarDirectory(container)) {}

    // To be asked only once the container's listing is complete.
    bool removable(std::string_view name) {
        if (!name.starts_with(kAtomicTempPrefix) || name.size() == kAtomicTempPrefix.size()) {
            return false;
        }
        if (!listed_) {
            list();
        }
        if (!sidecarsKnown_) {
            return false;
        }
        return std::all_of(sidecarNames_.begin(), sidecarNames_.end(), [&](const std::string& sidecar) {
            return !mayGuard(sidecar, name) || claim(sidecar);
        });
    }

  private:
    void list() {
        listed_ = true;
        std::error_code error;
        std::filesystem::directory_iterator entries(sidecars_, error);
        for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            sidecarNames_.push_back(entries->path().filename().string());
        }
        // No folder: no access was ever coordinated. A listing that broke off
        // could miss the lock of a write under way.
        sidecarsKnown_ = !error || error == std::errc::no_such_file_or_directory;
    }

    // Whether no access holds the sidecar's lock: it is then held here.
    bool claim(const std::string& sidecar) {
        if (auto known = claimed_.find(sidecar); known != claimed_.end()) {
            return known->second;
        }
        int error = 0;
        auto lock = FileCoordinator::tryLockForWriting(sidecars_ / sidecar, &error);
        const bool free = lock || error == ENOENT;
        if (lock) {
            held_.push_back(std::move(*lock));
        }
        claimed_.emplace(sidecar, free);
        return free;
    }

    std::filesystem::path sidecars_;
    bool listed_ = false;
    bool sidecarsKnown_ = false;
    std::vector<std::string> sidecarNames_;
    std::map<std::string, bool, std::less<>> claimed_;
    std::vector<UniqueFd> held_;
};

}  // namespace

std::vector<std::filesystem::path> WriteLeftovers::remove(
    const std::optional<std::filesystem::path>& container,
    const std::optional<std::filesystem::path>& bookmarksFile) {
    std::vector<std::filesystem::path> removed;
    if (container) {
        // The container's documents and the audit log are written atomically
        // beside themselves, the documents by the extension too.
        ContainerTemporaries temporaries(*container);
        removeMatching(
            *container, [&](std::string_view name) { return temporaries.removable(name); }, removed);
        // Only this application writes backups.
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
