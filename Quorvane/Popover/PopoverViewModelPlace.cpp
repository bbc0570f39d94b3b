/*
 * Stores the popover's place, meaning the selected origin and the folder path, as JSON, reads it
 * back, and builds a path from a folder id. restorePersistedState keeps only path ids found in
 * folderById, so it must run after the folders are loaded; refresh calls it after the first load.
 * applyNavigation climbs parent ids from a folder to a stop id and reverses them into root-first
 * order. It then sets the home origin, writes both files and moves the focus.
 */
#include "Popover/PopoverViewModel.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// Ids at which the path to a folder stops.
bool isNavigationStop(std::string_view id) {
    // Stop ids never enter the path; the climb ends on reaching one.
    return id == "default" || id == "trash" || id == kHomeItemId;
}

}  // namespace

// Folders without a parent id are skipped. Entries already in into are kept and appended to.
void PopoverViewModel::buildFolderChildIdsByParent(const std::vector<JoinedFolder>& folders,
                                                   SharedTextMap<std::vector<SharedText>>& into) {
    for (const JoinedFolder& folder : folders) {
        if (folder.parentId) {
            into[*folder.parentId].push_back(folder.id);
        }
    }
}

void PopoverViewModel::persistSelectedFolder() {
    const auto& starred = selectedOriginId->starredFolderId();
    // Home is stored as kHomeItemId, a starred origin as its folder id. restorePersistedState maps
    // kHomeItemId back to home.
    const std::string value = starred ? *starred : std::string(kHomeItemId);
    placeWriter_->write(kSelectedFolderFile, json::value(json::string(value)));
}

void PopoverViewModel::persistNavigationPath() {
    // The array keeps the path's root-first order.
    json::array ids;
    ids.reserve(navigationDestinations->size());
    for (const FolderDestination& destination : *navigationDestinations) {
        ids.emplace_back(json::string(destination.id));
    }
    placeWriter_->write(kNavigationPathFile, json::value(std::move(ids)));
}

void PopoverViewModel::flushPersistedState() {
    placeWriter_->flush();
}

void PopoverViewModel::restorePersistedState() {
    // Without a container, nothing is read and the current place stays.
    if (!appGroup_.containerURL()) {
        return;
    }
    // A place stored before the first load is read back as stored.
    flushPersistedState();
    // A missing or non-string value leaves the origin unchanged.
    if (auto value = appGroup_.readJSONValue(kSelectedFolderFile); value && value->is_string()) {
        const std::string id(value->get_string());
        // Not checked against the folders: the bar and the list show what the origin yields.
        selectedOriginId = id == kHomeItemId ? OriginId::home() : OriginId::starred(id);
    }
    auto value = appGroup_.readJSONValue(kNavigationPathFile);
    if (!value || !value->is_array()) {
        return;
    }
    const json::array& ids = value->get_array();
    // A single non-string entry discards the whole stored path, and the current path stays.
    if (!std::all_of(ids.begin(), ids.end(), [](const json::value& id) { return id.is_string(); })) {
        return;
    }
    std::vector<FolderDestination> path;
    const FolderTable& folders = *folderById;
    for (const json::value& id : ids) {
        const std::string_view text(id.get_string());
        // Ids no longer among the folders are dropped. For example, [a, gone, c] becomes [a, c].
        if (folders.contains(text)) {
            path.push_back(FolderDestination{std::string(text)});
        }
    }
    navigationDestinations = std::move(path);
}

void PopoverViewModel::applyNavigation(const std::string& folderId) {
    std::vector<FolderDestination> path;
    const FolderTable& folders = *folderById;
    std::string current = folderId;
    // Take c, whose parent is b, whose parent is default: the climb collects [c, b] and the
    // reverse gives [b, c]. An unknown id ends the climb with what was collected.
    while (!isNavigationStop(current)) {
        const JoinedFolder* folder = folders.find(current);
        if (folder == nullptr) {
            break;
        }
        path.push_back(FolderDestination{current});
        // A parent chain that loops ends at the limit.
        if (!folder->parentId || path.size() >= kNavigationPathLimit) {
            break;
        }
        current = folder->parentId->str();
    }
    std::reverse(path.begin(), path.end());
    navigationDestinations = std::move(path);
    selectedOriginId = OriginId::home();
    persistSelectedFolder();
    persistNavigationPath();
    focusFirstRowOrSearch();
}

// Unlike applyNavigation, this also empties the search text.
void PopoverViewModel::goHome() {
    searchText = "";
    selectedOriginId = OriginId::home();
    navigationDestinations = std::vector<FolderDestination>{};
    persistSelectedFolder();
    persistNavigationPath();
    focus = FocusRegion::search();
}

// An id not in folderById yields nullopt.
std::optional<std::string> PopoverViewModel::folderName(std::string_view id) const {
    const JoinedFolder* folder = folderById->find(id);
    if (folder == nullptr) {
        return std::nullopt;
    }
    return folder->name.str();
}

}  // namespace quorvane
