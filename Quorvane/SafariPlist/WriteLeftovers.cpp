#include "SafariPlist/WriteLeftovers.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "Platform/AtomicFile.hpp"
#include "Platform/EntryRemoval.hpp"
#include "Platform/Log.hpp"
#include "SafariPlist/FileReplacement.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

namespace quorvane {

namespace {

// The plain files and links of `directory` whose names start with one of
// `prefixes`; a folder of such a name is left alone.
void removeIn(const std::filesystem::path& directory, std::initializer_list<std::string_view> prefixes,
              std::vector<std::filesystem::path>& removed) {
    auto found = removeEntriesNamed(directory, [&](std::string_view name) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
            return name.size() > prefix.size() && name.starts_with(prefix);
        });
    });
    removed.insert(removed.end(), found.begin(), found.end());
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
