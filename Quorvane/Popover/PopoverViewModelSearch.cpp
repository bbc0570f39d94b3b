#include "Platform/Text.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

namespace {

bool matches(std::string_view text, const std::string& query) {
    if (isAscii(text) && isAscii(query)) {
        // Lowercasing ASCII keeps every byte in place.
        const std::string lower = lowercased(text);
        return lower.find(query) != std::string::npos;
    }
    return containsWholeClusters(lowercased(text), query);
}

}  // namespace

RowList PopoverViewModel::searchResults() const {
    const std::string query = canonicalForm(lowercased(trimmedWhiteSpace(*searchText)));
    if (query.empty()) {
        return {};
    }
    if (searchMemo_ && searchMemo_->query == query && searchMemo_->generation == dataGeneration_) {
        return searchMemo_->results;
    }
    ++searchScanCountForTesting_;
    RowList results(*folderById, *bookmarkById, *allBookmarksFlat, computeSearch(query));
    searchMemo_ = SearchMemo{query, dataGeneration_, results};
    return results;
}

std::vector<RowItem> PopoverViewModel::computeSearch(const std::string& query) const {
    std::vector<RowItem> found;
    const auto hidden = hiddenFolderIds();
    const FolderTable& folders = *folderById;
    for (const SharedText& id : *allFolderIds) {
        const JoinedFolder* folder = folders.find(id);
        if (folder != nullptr && !hidden.contains(folder->id.str()) && matches(folder->name, query)) {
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
                anyVisible = anyVisible || !hidden.contains(folderId.str());
            }
            if (!anyVisible) {
                return;
            }
        }
        found.push_back(RowItem::bookmark(bookmark));
    });
    return found;
}

std::unordered_set<std::string> PopoverViewModel::hiddenFolderIds() const {
    std::unordered_set<std::string> hidden;
    if (!*groupingResult || (*groupingResult)->hiddenFolderIds.empty()) {
        return hidden;
    }
    std::vector<std::string> work;
    for (const auto& id : (*groupingResult)->hiddenFolderIds) {
        hidden.insert(std::string(id));
        work.push_back(std::string(id));
    }
    const auto children = childFoldersByParent();
    while (!work.empty()) {
        const std::string parent = std::move(work.back());
        work.pop_back();
        auto found = children.find(parent);
        if (found == children.end()) {
            continue;
        }
        for (const JoinedFolder* child : found->second) {
            // Each folder once: parent data that loops ends here.
            if (hidden.insert(child->id.str()).second) {
                work.push_back(child->id.str());
            }
        }
    }
    return hidden;
}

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
