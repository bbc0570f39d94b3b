/*
 * Turns keyboard keys into focus moves and actions on the popover view model. Tab and Shift-Tab
 * cycle through availableRegions with wraparound. Up and Down move between search, the folder
 * selector bar and the rows. Home, End and the page keys move within the rows. Left and Right walk
 * bar items or a row's actions, and Return and Escape activate or back out. Each move reads row
 * ids, bar items and actions fresh from the model. lastBarItemByMode records the bar item reached
 * with Left or Right for each bar mode, so Up and Down re-enter the bar there.
 */
#include <algorithm>

#include "Platform/Text.hpp"
#include "Platform/WebURL.hpp"
#include "Popover/IdPosition.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

namespace {

// Returns the index of action within the row's offered actions, or nullopt when it is not offered.
std::optional<std::size_t> positionOf(const std::vector<ListAction>& actions, ListAction action) {
    auto found = std::find(actions.begin(), actions.end(), action);
    if (found == actions.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - actions.begin());
}

}  // namespace

// ---- Tab ------------------------------------------------------------------------------

void PopoverViewModel::focusNextRegion() {
    focusRegionAtStep(1);
}

void PopoverViewModel::focusPreviousRegion() {
    focusRegionAtStep(-1);
}

// The new region is entered through defaultFocus, so Tab into the list starts at the first row and
// Tab into the bar starts at its first item.
void PopoverViewModel::focusRegionAtStep(int step) {
    const auto regions = availableRegions();
    const auto count = static_cast<std::ptrdiff_t>(regions.size());
    // A bar item without a bar, or a row without rows, is in no region: Tab
    // starts at the first region, Shift-Tab at the last.
    auto found = std::find(regions.begin(), regions.end(), focus->region());
    if (found == regions.end()) {
        focus = defaultFocus(step > 0 ? regions.front() : regions.back());
        return;
    }
    const std::ptrdiff_t at = found - regions.begin();
    // C++ % keeps the dividend's sign, so count is added before a second modulo. Example: with
    // [search, bar, list, gear], Shift-Tab from search gives ((0 - 1) % 4 + 4) % 4 = 3, which is
    // gear; Tab from gear gives (3 + 1) % 4 = 0, which is search.
    focus = defaultFocus(regions[static_cast<std::size_t>(((at + step) % count + count) % count)]);
}

// ---- Up and Down ---------------------------------------------------------------------------

std::optional<std::string> PopoverViewModel::rememberedOrFirstBarItem(
    const std::vector<std::string>& items) const {
    // Returns the remembered item for the current bar mode if the bar still holds it, else the
    // first item. The returned string is the bar's own entry.
    if (items.empty()) {
        return std::nullopt;
    }
    if (auto remembered = lastBarItemByMode.find(barModeKey()); remembered != lastBarItemByMode.end()) {
        if (auto at = positionOfId(items, remembered->second)) {
            return items[*at];
        }
    }
    return items.front();
}

// Up from a row action first returns to that row and then steps up, so focus lands on the row
// above rather than on the same row. Search and gear ignore Up.
void PopoverViewModel::moveFocusUp() {
    const FocusRegion current = *focus;
    switch (current.kind()) {
        case FocusRegion::Case::folderSelectorBar:
            focus = FocusRegion::search();
            return;
        case FocusRegion::Case::list:
            focusPreviousRowOrBar();
            return;
        case FocusRegion::Case::listAction:
            focus = FocusRegion::list(current.rowId());
            focusPreviousRowOrBar();
            return;
        case FocusRegion::Case::search:
        case FocusRegion::Case::gear:
            return;
    }
}

// From the first row, Up goes to the remembered or first bar item, or to search when the bar is
// empty, as during search. If the focused row is no longer listed, focus stays where it is.
void PopoverViewModel::focusPreviousRowOrBar() {
    if (!focus->is(FocusRegion::Case::list)) {
        return;
    }
    const auto ids = visibleRowIds();
    const auto at = positionOfId(ids, focus->rowId());
    if (!at) {
        return;
    }
    if (*at > 0) {
        focus = FocusRegion::list(ids[*at - 1].str());
        return;
    }
    if (auto item = rememberedOrFirstBarItem(folderSelectorBarItemIds())) {
        focus = FocusRegion::folderSelectorBar(*item);
    } else {
        focus = FocusRegion::search();
    }
}

// Down from search enters the bar, or the first row when there is no bar. Down from the bar goes
// to the first row, and gear ignores Down.
void PopoverViewModel::moveFocusDown() {
    const FocusRegion current = *focus;
    switch (current.kind()) {
        case FocusRegion::Case::search: {
            if (auto item = rememberedOrFirstBarItem(folderSelectorBarItemIds())) {
                focus = FocusRegion::folderSelectorBar(*item);
                return;
            }
            const auto ids = visibleRowIds();
            if (!ids.empty()) {
                focus = FocusRegion::list(ids.front().str());
            }
            return;
        }
        case FocusRegion::Case::folderSelectorBar: {
            const auto ids = visibleRowIds();
            if (!ids.empty()) {
                focus = FocusRegion::list(ids.front().str());
            }
            return;
        }
        case FocusRegion::Case::list:
            focusNextRow();
            return;
        case FocusRegion::Case::listAction:
            focus = FocusRegion::list(current.rowId());
            focusNextRow();
            return;
        case FocusRegion::Case::gear:
            return;
    }
}

// Stops at the last row; there is no wrap to the top.
void PopoverViewModel::focusNextRow() {
    if (!focus->is(FocusRegion::Case::list)) {
        return;
    }
    const auto ids = visibleRowIds();
    const auto at = positionOfId(ids, focus->rowId());
    if (at && *at + 1 < ids.size()) {
        focus = FocusRegion::list(ids[*at + 1].str());
    }
}

// ---- Home, End, Page Up and Page Down ------------------------------------------------------------

void PopoverViewModel::focusFirstRow() {
    // Home and End act only on plain row focus. Focus on an action, search, the bar or gear is
    // left as is.
    if (!focus->is(FocusRegion::Case::list)) {
        return;
    }
    const auto ids = visibleRowIds();
    if (!ids.empty()) {
        focus = FocusRegion::list(ids.front().str());
    }
}

void PopoverViewModel::focusLastRow() {
    if (!focus->is(FocusRegion::Case::list)) {
        return;
    }
    const auto ids = visibleRowIds();
    if (!ids.empty()) {
        focus = FocusRegion::list(ids.back().str());
    }
}

// Clamps rather than wraps. Example: 5 rows with index 3 focused and offset +10 gives clamp(13, 0,
// 4) = 4, the last row; offset -10 gives 0. Signed 64-bit arithmetic keeps negative targets from
// wrapping.
void PopoverViewModel::moveRowFocus(int offset) {
    if (!focus->is(FocusRegion::Case::list)) {
        return;
    }
    const auto ids = visibleRowIds();
    const auto at = positionOfId(ids, focus->rowId());
    if (!at) {
        return;
    }
    const auto last = static_cast<std::int64_t>(ids.size()) - 1;
    const auto target = std::clamp<std::int64_t>(static_cast<std::int64_t>(*at) + offset, 0, last);
    focus = FocusRegion::list(ids[static_cast<std::size_t>(target)].str());
}

// ---- Left and Right ---------------------------------------------------------------------------------

void PopoverViewModel::moveFocusLeft() {
    // On the bar, Left steps one item and remembers it; on the first item it does nothing. On an
    // action, Left steps to the previous action, or from the first action back to the row. Row
    // focus ignores Left.
    const FocusRegion current = *focus;
    if (current.is(FocusRegion::Case::folderSelectorBar)) {
        const auto items = folderSelectorBarItemIds();
        const auto at = positionOfId(items, current.itemId());
        if (at && *at > 0) {
            focus = FocusRegion::folderSelectorBar(items[*at - 1]);
            lastBarItemByMode[barModeKey()] = items[*at - 1];
        }
        return;
    }
    if (current.is(FocusRegion::Case::listAction)) {
        const auto actions = listActions(current.rowId());
        const auto at = positionOf(actions, *current.action());
        if (!at) {
            return;
        }
        focus = *at > 0 ? FocusRegion::listAction(current.rowId(), actions[*at - 1])
                        : FocusRegion::list(current.rowId());
    }
}

// Right from a row enters its first action, and stops at the last action or the last bar item.
// Each bar step is remembered for the current bar mode.
void PopoverViewModel::moveFocusRight() {
    const FocusRegion current = *focus;
    switch (current.kind()) {
        case FocusRegion::Case::list: {
            const auto actions = listActions(current.rowId());
            if (!actions.empty()) {
                focus = FocusRegion::listAction(current.rowId(), actions.front());
            }
            return;
        }
        case FocusRegion::Case::listAction: {
            const auto actions = listActions(current.rowId());
            const auto at = positionOf(actions, *current.action());
            if (at && *at + 1 < actions.size()) {
                focus = FocusRegion::listAction(current.rowId(), actions[*at + 1]);
            }
            return;
        }
        case FocusRegion::Case::folderSelectorBar: {
            const auto items = folderSelectorBarItemIds();
            const auto at = positionOfId(items, current.itemId());
            if (at && *at + 1 < items.size()) {
                focus = FocusRegion::folderSelectorBar(items[*at + 1]);
                lastBarItemByMode[barModeKey()] = items[*at + 1];
            }
            return;
        }
        case FocusRegion::Case::search:
        case FocusRegion::Case::gear:
            return;
    }
}

// ---- Return and Escape --------------------------------------------------------------------------------

bool PopoverViewModel::activateFocusedItem() {
    // Returns what activateBarItem or activateRow report; action, gear and unmatched searches
    // return false. On search, Return activates the only result when there is exactly one, and
    // does nothing for none or several.
    const FocusRegion current = *focus;
    switch (current.kind()) {
        case FocusRegion::Case::folderSelectorBar:
            return activateBarItem(current.itemId());
        case FocusRegion::Case::list:
            return activateRow(current.rowId());
        case FocusRegion::Case::listAction:
            // Gear opens extension options for any row; star toggles only when the row is a
            // folder.
            if (*current.action() == ListAction::gear) {
                openInExtensionOptions(current.rowId());
            } else if (folderById->contains(current.rowId())) {
                toggleStar(current.rowId());
            }
            return false;
        case FocusRegion::Case::search: {
            const RowList results = searchResults();
            if (results.size() == 1) {
                return activateRow(results.front().id().str());
            }
            return false;
        }
        case FocusRegion::Case::gear:
            return false;
    }
    return false;
}

void PopoverViewModel::openInExtensionOptions(std::string_view rowId) {
    std::optional<std::string> hash;
    // Without an extensionOptions_ provider nothing opens.
    if (!extensionOptions_) {
        return;
    }
    // A folder hash is tried first. A bookmark hash is built only if that fails, using the
    // bookmark's first folder when it has one.
    if (folderById->contains(rowId)) {
        hash = extensionOptions_->folderHash(std::string(rowId));
    }
    if (!hash) {
        if (const JoinedBookmark* bookmark = bookmarkById->find(rowId)) {
            std::optional<std::string> firstFolder;
            if (!bookmark->folders.empty()) {
                firstFolder = bookmark->folders.front().str();
            }
            hash = extensionOptions_->bookmarkHash(bookmark->id.str(), firstFolder);
        }
    }
    if (!hash) {
        return;
    }
    // The flow closes the popover itself once the page is on its way.
    extensionOptions_->open(*hash, [weak = weak_from_this()] {
        // The weak reference keeps the pending callback from holding the model alive; if the model
        // is gone by then, nothing happens.
        if (auto model = weak.lock()) {
            model->requestClosePopover();
        }
    });
}

// Opening a folder returns false and keeps the popover open. A bookmark with a parsed URL is
// opened, the popover is asked to close, and true is returned.
bool PopoverViewModel::activateRow(std::string_view id) {
    if (const JoinedFolder* found = folder(id)) {
        const std::string folderId = found->id.str();
        if (!isSearching()) {
            // Outside search, the folder is appended to a copy of the path, and the whole path is
            // assigned and persisted before focus moves to its first row.
            auto path = *navigationDestinations;
            path.push_back(FolderDestination{folderId});
            navigationDestinations = std::move(path);
            persistNavigationPath();
            focusFirstRowOrSearch();
            return false;
        }
        // Clearing the search text first takes listMode out of search before navigating to the
        // folder.
        searchText = "";
        navigate(folderId);
        return false;
    }
    if (const JoinedBookmark* bookmark = bookmarkById->find(id)) {
        // Only an absolute URL an opener can take; anything else keeps the popover open.
        auto url = WebURL::parse(bookmark->url);
        if (!url) {
            return false;
        }
        openURL_(url->text());
        requestClosePopover();
        return true;
    }
    return false;
}

// Returns true only at root with no search, leaving the decision to close to the caller. Escape
// during search clears it and focuses search. Inside folders it empties the whole path at once
// rather than going up one level.
bool PopoverViewModel::handleEscape() {
    if (isSearching()) {
        searchText = "";
        focus = FocusRegion::search();
        return false;
    }
    if (navigationDestinations->empty()) {
        return true;
    }
    navigationDestinations = std::vector<FolderDestination>{};
    persistNavigationPath();
    focusFirstRowOrBarItem();
    return false;
}

}  // namespace quorvane
