/*
 * Turns bar activations and navigation requests into changes of the folder path
 * (navigationDestinations), the selected origin and the focus. Each change of the path is written
 * with persistNavigationPath, and each change of the origin with persistSelectedFolder. navigate
 * holds its folder id while the first load runs, and refresh applies it later. activateBarItem
 * sorts ids in a fixed order: home, origin, back and star first, then a crumb of the path, else a
 * starred folder as the new origin.
 */
#include "Platform/Text.hpp"
#include "Popover/IdPosition.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

void PopoverViewModel::navigate(const std::string& folderId) {
    if (*isLoading) {
        // The first load applies it once it has restored the stored place.
        pendingNavigationFolderId = folderId;
        // Search holds focus until the pending navigation sets its own focus.
        focus = FocusRegion::search();
        return;
    }
    applyNavigation(folderId);
}

// The fixed item ids are tested before any folder id. A folder id that equals one of them takes
// that branch. Every branch returns false.
bool PopoverViewModel::activateBarItem(const std::string& id) {
    if (id == kHomeItemId) {
        selectedOriginId = OriginId::home();
        navigationDestinations = std::vector<FolderDestination>{};
        persistSelectedFolder();
        persistNavigationPath();
    } else if (id == kOriginItemId) {
        navigationDestinations = std::vector<FolderDestination>{};
        persistNavigationPath();
        focusOriginBarItem();
    } else if (id == kBackItemId) {
        navigateBack();
        focusAfterNavigation();
    } else if (id == kStarItemId) {
        // The star acts on the deepest folder of the path. With no path, nothing happens.
        if (!navigationDestinations->empty()) {
            toggleStar(navigationDestinations->back().id);
        }
    } else if (!navigationDestinations->empty()) {
        navigateToPathItem(id);
    } else {
        selectedOriginId = OriginId::starred(id);
        navigationDestinations = std::vector<FolderDestination>{};
        persistSelectedFolder();
        persistNavigationPath();
    }
    return false;
}

// The path is copied, popped and assigned back, so the property announces one new vector. For
// example, [a, b, c] becomes [a, b]. An empty path writes nothing.
void PopoverViewModel::navigateBack() {
    if (navigationDestinations->empty()) {
        return;
    }
    auto path = *navigationDestinations;
    path.pop_back();
    navigationDestinations = std::move(path);
    persistNavigationPath();
}

// Only the first crumb that passes textEquals counts. An id with no match changes neither the path
// nor the focus.
void PopoverViewModel::navigateToPathItem(std::string_view id) {
    const auto& path = *navigationDestinations;
    for (std::size_t index = 0; index < path.size(); ++index) {
        if (textEquals(path[index].id, id)) {
            // The crumb is copied first because truncateNavigation replaces the vector that path
            // refers to.
            const std::string crumb = path[index].id;
            truncateNavigation(static_cast<std::int64_t>(index));
            focus = FocusRegion::folderSelectorBar(crumb);
            return;
        }
    }
}

// through is an inclusive index. With three crumbs, 1 keeps two and 0 keeps one. Any value that is
// negative or 3 or more clears the path.
void PopoverViewModel::truncateNavigation(std::int64_t through) {
    auto path = *navigationDestinations;
    if (through < 0 || static_cast<std::uint64_t>(through) >= path.size()) {
        path.clear();
    } else {
        path.resize(static_cast<std::size_t>(through) + 1);
    }
    navigationDestinations = std::move(path);
    persistNavigationPath();
}

// With no path left, focus goes to the origin item. Focus already on Back stays there. Otherwise
// it goes to the deepest crumb.
void PopoverViewModel::focusAfterNavigation() {
    if (navigationDestinations->empty()) {
        focusOriginBarItem();
        return;
    }
    if (*focus == FocusRegion::folderSelectorBar(std::string(kBackItemId))) {
        return;
    }
    focus = FocusRegion::folderSelectorBar(navigationDestinations->back().id);
}

// The home origin focuses the home item. A starred origin focuses its own bar item when the bar
// has it, else the first bar item, else home.
void PopoverViewModel::focusOriginBarItem() {
    const auto& starred = selectedOriginId->starredFolderId();
    if (!starred) {
        focus = FocusRegion::folderSelectorBar(std::string(kHomeItemId));
        return;
    }
    const auto items = folderSelectorBarItemIds();
    if (positionOfId(items, *starred)) {
        focus = FocusRegion::folderSelectorBar(*starred);
    } else if (!items.empty()) {
        focus = FocusRegion::folderSelectorBar(items.front());
    } else {
        focus = FocusRegion::folderSelectorBar(std::string(kHomeItemId));
    }
}

}  // namespace quorvane
