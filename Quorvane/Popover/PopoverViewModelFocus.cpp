/*
 * Derives what the popover lists and where keyboard focus sits from the model's published
 * properties. listMode picks one of four modes: search, an opened folder, the selected origin's
 * starred folder, or home. rows, the folder selector bar item ids and contentState are all rebuilt
 * from that mode on each call; nothing is cached. availableRegions and defaultFocus turn those
 * lists into the Tab order. restoreFocus, focusNearestRow and focusAfterStarToggle move focus back
 * onto something still listed after data, navigation or stars change. watchAllPublished folds the
 * listed properties into one counter, and observe exposes that counter as a single change signal.
 */
#include <algorithm>

#include "Platform/Text.hpp"
#include "Popover/IdPosition.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Sync/StarredFolderOrder.hpp"

namespace quorvane {

std::string PopoverViewModel::barModeKey() const {
    // This is the key into lastBarItemByMode, so the root bar and the navigating bar each remember
    // their own last item.
    return navigationDestinations->empty() ? "root" : "navigating";
}

// Search wins over navigation, and navigation wins over starred, so typing inside an opened folder
// lists search results. The last navigation destination is the folder shown.
ListMode PopoverViewModel::listMode() const {
    if (isSearching()) {
        return ListMode::search();
    }
    if (!navigationDestinations->empty()) {
        return ListMode::folder(navigationDestinations->back().id);
    }
    if (const auto& starred = selectedOriginId->starredFolderId()) {
        return ListMode::starred(*starred);
    }
    return ListMode::home();
}

// In home mode the root folders are listed in rootFolders order. A root whose id has no entry in
// folderById is skipped.
RowList PopoverViewModel::rows() const {
    const ListMode mode = listMode();
    switch (mode.kind()) {
        case ListMode::Case::search:
            return searchResults();
        case ListMode::Case::starred:
        case ListMode::Case::folder:
            return childItems(mode.folderId());
        case ListMode::Case::home:
            break;
    }
    std::vector<RowItem> items;
    const FolderTable& folders = *folderById;
    for (const RootFolder& root : *rootFolders) {
        if (const JoinedFolder* found = folders.find(root.id)) {
            items.push_back(RowItem::folder(*found));
        }
    }
    return RowList(folders, {}, {}, std::move(items));
}

RowIds PopoverViewModel::visibleRowIds() const {
    return RowIds(rows());
}

// Walks the folder's mixed child refs in their stored order and resolves each through the table
// for its type string. A ref with another type, or one whose id is missing from its table, is
// dropped, so there can be fewer rows than children.
RowList PopoverViewModel::childItems(std::string_view folderId) const {
    std::vector<RowItem> items;
    const FolderTable& folders = *folderById;
    const BookmarkTable& bookmarks = *bookmarkById;
    if (const std::vector<ChildRef>* children = mixedChildIdsByFolder->find(folderId)) {
        for (const ChildRef& child : *children) {
            if (child.type == "bookmark") {
                if (const JoinedBookmark* bookmark = bookmarks.find(child.id)) {
                    items.push_back(RowItem::bookmark(*bookmark));
                }
            } else if (child.type == "folder") {
                if (const JoinedFolder* found = folders.find(child.id)) {
                    items.push_back(RowItem::folder(*found));
                }
            }
        }
    }
    return RowList(folders, bookmarks, {}, std::move(items));
}

// The list is empty during search, which also removes the bar from availableRegions. When
// navigating, a path [A, B] gives [origin, back, A, B, star]. At root it is home followed by the
// starred folders in sorted order.
std::vector<std::string> PopoverViewModel::folderSelectorBarItemIds() const {
    std::vector<std::string> items;
    if (isSearching()) {
        return items;
    }
    if (!navigationDestinations->empty()) {
        items.emplace_back(kOriginItemId);
        items.emplace_back(kBackItemId);
        for (const FolderDestination& destination : *navigationDestinations) {
            items.push_back(destination.id);
        }
        items.emplace_back(kStarItemId);
        return items;
    }
    items.emplace_back(kHomeItemId);
    for (const JoinedFolder& starred : sortedStarredFolders()) {
        items.push_back(starred.id.str());
    }
    return items;
}

// The vector order search, bar, list, gear is the Tab order. Search and gear are always present;
// the bar and the list are added only when non-empty, so Tab never stops on an empty region.
std::vector<RegionKind> PopoverViewModel::availableRegions() const {
    std::vector<RegionKind> regions{RegionKind::search};
    if (!folderSelectorBarItemIds().empty()) {
        regions.push_back(RegionKind::folderSelectorBar);
    }
    if (!rows().empty()) {
        regions.push_back(RegionKind::list);
    }
    regions.push_back(RegionKind::gear);
    return regions;
}

// Entering a region focuses its first item or row, not a remembered one. An empty bar or list
// falls back to search.
FocusRegion PopoverViewModel::defaultFocus(RegionKind kind) const {
    switch (kind) {
        case RegionKind::search:
            return FocusRegion::search();
        case RegionKind::gear:
            return FocusRegion::gear();
        case RegionKind::folderSelectorBar: {
            const auto items = folderSelectorBarItemIds();
            if (!items.empty()) {
                return FocusRegion::folderSelectorBar(items.front());
            }
            break;
        }
        case RegionKind::list: {
            const RowList shown = rows();
            if (!shown.empty()) {
                return FocusRegion::list(shown.front().id().str());
            }
            break;
        }
    }
    return FocusRegion::search();
}

// The order of the returned actions is the left-to-right order that moveFocusLeft and
// moveFocusRight walk. An id found in both tables is treated as a folder, and an id found in
// neither gets no actions.
std::vector<ListAction> PopoverViewModel::listActions(std::string_view rowId) const {
    if (folderById->contains(rowId)) {
        return {ListAction::star, ListAction::gear};
    }
    if (bookmarkById->contains(rowId)) {
        return {ListAction::gear};
    }
    return {};
}

// Search is checked first, so a non-empty result list shows even while loading or after a read
// failure. An empty searchZero state carries the query text. Outside search, the checks run in
// order: loading, then permission denied, then unreadable, then data.
ContentState PopoverViewModel::contentState() const {
    using Kind = EmptyStateScenario::Kind;
    if (isSearching()) {
        if (!rows().empty()) {
            return ContentState::list();
        }
        return ContentState::empty({Kind::searchZero, *searchText});
    }
    if (*isLoading) {
        return ContentState::empty({Kind::loading, {}});
    }
    if (*readFailure == ReadFailure::permissionDenied) {
        return ContentState::empty({Kind::permissionDenied, {}});
    }
    if (*readFailure == ReadFailure::unreadable) {
        return ContentState::empty({Kind::readFailed, {}});
    }
    // Either a root folder or any starred folder is enough to show the list.
    if (!rootFolders->empty() || hasStarredFolders()) {
        return ContentState::list();
    }
    return ContentState::empty({Kind::noData, {}});
}

// The banner shows when an update is ready and no version was dismissed, or when the ready version
// differs from the dismissed one. Dismissing one version therefore does not hide the banner for a
// later one.
bool PopoverViewModel::showsUpdateBanner() const {
    if (!*updateReadyVersion) {
        return false;
    }
    if (!*updateBannerDismissedVersion) {
        return true;
    }
    return **updateReadyVersion != **updateBannerDismissedVersion;
}

// Keeps allFolderIds order and drops ids that folderById cannot resolve.
std::vector<JoinedFolder> PopoverViewModel::allFolders() const {
    std::vector<JoinedFolder> folders;
    const FolderTable& table = *folderById;
    for (const SharedText& id : *allFolderIds) {
        if (const JoinedFolder* found = table.find(id)) {
            folders.push_back(*found);
        }
    }
    return folders;
}

// Sorts by starred order, then creation date, then canonical id, then raw id. canonicalForm is
// computed once per folder rather than in each comparison. stable_sort keeps forEach order for
// entries that compare equal. Entries point into folderById, and copies are made only once sorting
// ends.
std::vector<JoinedFolder> PopoverViewModel::sortedStarredFolders() const {
    struct Entry {
        const JoinedFolder* folder;
        std::string canonicalId;
    };
    std::vector<Entry> starred;
    folderById->forEach([&](const JoinedFolder& folder) {
        if (folder.starred) {
            starred.push_back(Entry{&folder, canonicalForm(folder.id)});
        }
    });
    std::stable_sort(starred.begin(), starred.end(), [](const Entry& a, const Entry& b) {
        return starredFolderSortsBefore(
            {a.folder->starredOrder, a.folder->dateCreated, a.canonicalId, a.folder->id},
            {b.folder->starredOrder, b.folder->dateCreated, b.canonicalId, b.folder->id});
    });
    std::vector<JoinedFolder> folders;
    folders.reserve(starred.size());
    for (const Entry& entry : starred) {
        folders.push_back(*entry.folder);
    }
    return folders;
}

bool PopoverViewModel::hasStarredFolders() const {
    bool any = false;
    // Visits every folder even after a starred one is found; the result is true if any folder is
    // starred.
    folderById->forEach([&](const JoinedFolder& folder) { any = any || folder.starred; });
    return any;
}

// Used after opening a folder: focus goes to the first row, or to search when the folder lists
// nothing.
void PopoverViewModel::focusFirstRowOrSearch() {
    const RowList shown = rows();
    focus = shown.empty() ? FocusRegion::search() : FocusRegion::list(shown.front().id().str());
}

// Used by Escape back to root: focus goes to the first row, then the first bar item, then search.
void PopoverViewModel::focusFirstRowOrBarItem() {
    const RowList shown = rows();
    if (!shown.empty()) {
        focus = FocusRegion::list(shown.front().id().str());
        return;
    }
    const auto items = folderSelectorBarItemIds();
    focus = items.empty() ? FocusRegion::search() : FocusRegion::folderSelectorBar(items.front());
}

// Prefers the bar over the rows. restoreFocus and focusAfterStarToggle use it when the focused bar
// item is gone.
void PopoverViewModel::focusFirstBarItemOrRow() {
    const auto items = folderSelectorBarItemIds();
    if (!items.empty()) {
        focus = FocusRegion::folderSelectorBar(items.front());
        return;
    }
    const RowList shown = rows();
    focus = shown.empty() ? FocusRegion::search() : FocusRegion::list(shown.front().id().str());
}

// Keeps previous when it still names something listed. previousRowIds are the row ids from before
// the change; they are used only to place focus near a row that disappeared.
void PopoverViewModel::restoreFocus(const FocusRegion& previous, const RowIds& previousRowIds) {
    switch (previous.kind()) {
        case FocusRegion::Case::folderSelectorBar:
            if (positionOfId(folderSelectorBarItemIds(), previous.itemId())) {
                focus = previous;
            } else {
                focusFirstBarItemOrRow();
            }
            return;
        case FocusRegion::Case::search:
        case FocusRegion::Case::gear:
            focus = previous;
            return;
        case FocusRegion::Case::list:
        case FocusRegion::Case::listAction:
            break;
    }
    // An empty or loading state shows no rows, so row or action focus falls back to search.
    if (!contentState().isList()) {
        focus = FocusRegion::search();
        return;
    }
    const std::string& rowId = previous.rowId();
    if (!positionOfId(visibleRowIds(), rowId)) {
        focusNearestRow(rowId, previousRowIds);
        return;
    }
    if (previous.is(FocusRegion::Case::list)) {
        focus = previous;
        return;
    }
    const auto offered = listActions(rowId);
    // An action survives only if the row still offers it. Example: star focused on a row whose id
    // now resolves to a bookmark returns focus to the row itself.
    if (std::find(offered.begin(), offered.end(), *previous.action()) != offered.end()) {
        focus = previous;
    } else {
        focus = FocusRegion::list(rowId);
    }
}

// Uses the lost row's old index, clamped to the new last index. Example: previous [a, b, c, d]
// with c (index 2) focused, now [a, d]: min(2, 1) = 1, so focus goes to d. An unknown old position
// gives the first row.
void PopoverViewModel::focusNearestRow(std::string_view replacing, const RowIds& previousRowIds) {
    const auto current = visibleRowIds();
    if (current.empty()) {
        const auto items = folderSelectorBarItemIds();
        focus = items.empty() ? FocusRegion::search() : FocusRegion::folderSelectorBar(items.front());
        return;
    }
    const auto lost = positionOfId(previousRowIds, replacing);
    // current is non-empty here, so size() - 1 cannot wrap below zero.
    const std::size_t index = lost ? std::min(*lost, current.size() - 1) : 0;
    focus = FocusRegion::list(current[index].str());
}

void PopoverViewModel::focusAfterStarToggle() {
    // Acts only when the focused bar item is no longer in the bar, for example a starred folder
    // that was just unstarred.
    if (focus->is(FocusRegion::Case::folderSelectorBar) &&
        !positionOfId(folderSelectorBarItemIds(), focus->itemId())) {
        focusFirstBarItemOrRow();
    }
}

}  // namespace quorvane

namespace quorvane {

void PopoverViewModel::requestClosePopover() {
    // With no closePopover callback set, a close request does nothing.
    if (closePopover) {
        closePopover();
    }
}

void PopoverViewModel::focusSearch() {
    // Assigns only when focus is not already search, so a repeated request writes nothing.
    if (!focus->is(FocusRegion::Case::search)) {
        focus = FocusRegion::search();
    }
}

// Copies a focus change reported by the view into the model, assigning only when the region
// differs.
void PopoverViewModel::syncFocus(const FocusTarget& target) {
    switch (target.kind()) {
        case FocusTarget::Case::search:
            focusSearch();
            return;
        case FocusTarget::Case::gear:
            if (!focus->is(FocusRegion::Case::gear)) {
                focus = FocusRegion::gear();
            }
            return;
        case FocusTarget::Case::list:
            // The list's target carries no row: the model keeps its own.
            return;
        case FocusTarget::Case::bar: {
            const auto items = folderSelectorBarItemIds();
            // A bar id that is not in the current item list is ignored and focus stays unchanged.
            const auto listed = positionOfId(items, target.itemId());
            if (!listed) {
                return;
            }
            // The bar's own spelling of the id, whichever equivalent one the view reported.
            FocusRegion wanted = FocusRegion::folderSelectorBar(items[*listed]);
            if (*focus != wanted) {
                focus = std::move(wanted);
            }
            return;
        }
    }
}

// Gives one string per content state. searchZero includes the query, so two empty searches for
// different text yield different keys. The trailing "list" covers any kind outside the switch.
std::string PopoverViewModel::contentKey() const {
    const ContentState state = contentState();
    if (state.isList()) {
        return "list";
    }
    using Kind = EmptyStateScenario::Kind;
    switch (state.emptyScenario->kind) {
        case Kind::searchZero:
            return "searchZero:" + state.emptyScenario->query;
        case Kind::noData:
            return "noData";
        case Kind::permissionDenied:
            return "permissionDenied";
        case Kind::readFailed:
            return "readFailed";
        case Kind::loading:
            return "loading";
    }
    return "list";
}

// Each listed property's change increments anyChange_. The subscriptions are held in
// anyChangeWatches_ so they last as long as the model. observe callbacks fire only for changes
// made after this runs.
void PopoverViewModel::watchAllPublished() {
    auto bump = [this](const auto&) { anyChange_ = *anyChange_ + 1; };
    auto watch = [&](auto& property) { anyChangeWatches_.push_back(property.subscribe(bump)); };
    watch(rootFolders);
    watch(allBookmarksFlat);
    watch(folderById);
    watch(bookmarkById);
    watch(allFolderIds);
    watch(folderChildIdsByParent);
    watch(mixedChildIdsByFolder);
    watch(searchText);
    watch(groupingResult);
    watch(cloudSourceTooltips);
    watch(isLoading);
    watch(readFailure);
    watch(selectedOriginId);
    watch(navigationDestinations);
    watch(focus);
    watch(focusReassertEpoch);
    watch(isCloudConnected);
    watch(connectCellDismissed);
    watch(updateReadyVersion);
    watch(updateBannerDismissedVersion);
}

Subscription PopoverViewModel::observe(std::function<void()> onChange) {
    // The caller owns the returned Subscription; the callback is given no value and ignores the
    // counter.
    return anyChange_.subscribe([onChange = std::move(onChange)](const std::uint64_t&) { onChange(); });
}

}  // namespace quorvane
