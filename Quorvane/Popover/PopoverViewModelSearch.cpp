/*
 * Answers the search field from the published tables. searchResults uses a lazily built
 * searchIndex_ and a one-entry memo keyed by query and dataGeneration_. watchSearchedData clears
 * that index whenever a searched table is assigned, unless keepSearchIndex_ is set.
 * literalSearchResults instead scans names and urls on each call. Both leave out folders hidden by
 * the grouping and their descendants, as hiddenFolderIds computes them.
 */
#include "Platform/Text.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

namespace {

// Only text is lowercased here, because searchQuery already lowercased the query.
bool matches(std::string_view text, const std::string& query) {
    return containsWholeClusters(lowercased(text), query);
}

}  // namespace

// A query of only white space trims to empty, and both searches then return no rows.
std::string PopoverViewModel::searchQuery() const {
    return lowercased(trimmedWhiteSpace(*searchText));
}

// subscribe calls the handler at once, so registering these watches already clears the index once.
void PopoverViewModel::watchSearchedData() {
    auto stale = [this](const auto&) {
        if (!keepSearchIndex_) {
            searchIndex_.clear();
        }
    };
    searchedDataWatches_.push_back(allFolderIds.subscribe(stale));
    searchedDataWatches_.push_back(folderById.subscribe(stale));
    searchedDataWatches_.push_back(allBookmarksFlat.subscribe(stale));
    searchedDataWatches_.push_back(folderChildIdsByParent.subscribe(stale));
    searchedDataWatches_.push_back(groupingResult.subscribe(stale));
}

RowList PopoverViewModel::searchResults() const {
    const std::string query = searchQuery();
    if (query.empty()) {
        return {};
    }
    // The same query on the same data generation returns a copy of the memo without scanning.
    if (searchMemo_ && searchMemo_->query == query && searchMemo_->generation == dataGeneration_) {
        return searchMemo_->results;
    }
    // Counts only the scans that missed the memo.
    ++searchScanCountForTesting_;
    // The index is built on the first scan after a clear, with the current hidden folders already
    // applied.
    if (!searchIndex_.isBuilt()) {
        searchIndex_.rebuild(*allFolderIds, *folderById, *allBookmarksFlat, hiddenFolderIds());
    }
    const FolderTable& folders = *folderById;
    std::vector<RowItem> rows;
    searchIndex_.search(query, folders, rows);
    RowList results(folders, *bookmarkById, *allBookmarksFlat, std::move(rows));
    searchMemo_ = SearchMemo{query, dataGeneration_, results};
    return results;
}

RowList PopoverViewModel::literalSearchResults() const {
    const std::string query = searchQuery();
    if (query.empty()) {
        return {};
    }
    return RowList(*folderById, *bookmarkById, *allBookmarksFlat, computeLiteralSearch(query));
}

// Folders come from allFolderIds, so core folders are excluded, and must be visible with a
// matching name. Bookmarks must not be trashed and must match by name or url. When some folders
// are hidden, a bookmark also needs at least one visible folder; a bookmark with no folders is
// kept.
std::vector<RowItem> PopoverViewModel::computeLiteralSearch(const std::string& query) const {
    std::vector<RowItem> found;
    const auto hidden = hiddenFolderIds();
    const FolderTable& folders = *folderById;
    for (const SharedText& id : *allFolderIds) {
        const JoinedFolder* folder = folders.find(id);
        if (folder != nullptr && !hidden.contains(folder->id) && matches(folder->name, query)) {
            found.push_back(RowItem::folder(*folder));
        }
    }
    allBookmarksFlat->forEach([&](const JoinedBookmark& bookmark) {
        if (bookmark.status == "trashed") {
            return;
        }
        if (!matches(bookmark.name, query) && !matches(bookmark.url, query)) {
            return;
        }
        if (!hidden.empty() && !bookmark.folders.empty()) {
            bool anyVisible = false;
            for (const SharedText& folderId : bookmark.folders) {
                anyVisible = anyVisible || !hidden.contains(folderId);
            }
            if (!anyVisible) {
                return;
            }
        }
        found.push_back(RowItem::bookmark(bookmark));
    });
    return found;
}

// Starts from the grouping's hidden ids and adds every descendant through a work stack. insert
// returns false on duplicates, so each folder is expanded once.
TextSet PopoverViewModel::hiddenFolderIds() const {
    TextSet hidden;
    if (!*groupingResult || (*groupingResult)->hiddenFolderIds.empty()) {
        return hidden;
    }
    std::vector<std::string_view> work;
    for (const std::string& id : (*groupingResult)->hiddenFolderIds) {
        if (hidden.insert(id).second) {
            work.push_back(id);
        }
    }
    // The ids are the join's: the children are looked up as the join's maps
    // compare them, canonically equivalent spellings being one id.
    const auto children = childFoldersByParent();
    while (!work.empty()) {
        const std::string_view parent = work.back();
        work.pop_back();
        auto found = children.find(parent);
        if (found == children.end()) {
            continue;
        }
        for (const JoinedFolder* child : found->second) {
            // Each folder once: parent data that loops ends here.
            if (hidden.insert(child->id.str()).second) {
                work.push_back(child->id);
            }
        }
    }
    return hidden;
}

// Child ids missing from folderById are skipped. Each parent still gets an entry, even if its list
// ends up empty.
SharedTextMap<std::vector<const JoinedFolder*>> PopoverViewModel::childFoldersByParent() const {
    SharedTextMap<std::vector<const JoinedFolder*>> result;
    const FolderTable& folders = *folderById;
    for (const auto& [parent, childIds] : folderChildIdsByParent->map()) {
        auto& list = result[parent];
        for (const SharedText& childId : childIds) {
            if (const JoinedFolder* child = folders.find(childId)) {
                list.push_back(child);
            }
        }
    }
    return result;
}

}  // namespace quorvane
