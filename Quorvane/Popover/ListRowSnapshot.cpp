/*
 * Builds the value each list row draws from the model's joined records and the list mode, and
 * reports which rows carry a breadcrumb without building those rows. rowContent fills a folder or
 * bookmark snapshot, taking home-list labels and tooltips from the grouping result and icon help
 * texts from the cloud-source tooltips by device id. currentFolderId picks the folder context a
 * bookmark row hands on. ModelRowSource keeps one byte per record of the model's bookmark table,
 * rebuilt only when the shared bookmark or folder records are replaced, and answers search
 * captions by a record's offset into that table.
 */
#include "Popover/ListRowSnapshot.hpp"

#include "Popover/PopoverViewModel.hpp"

#include <functional>

namespace quorvane {
namespace {

// Gives an empty string when the record has no cloud device id or when the model's tooltip map has
// no entry for that id.
std::string tooltipOf(const PopoverViewModel& model, const std::optional<SharedText>& deviceId) {
    if (!deviceId) {
        return {};
    }
    const auto& tooltips = *model.cloudSourceTooltips;
    auto found = tooltips.find(deviceId->str());
    return found == tooltips.end() ? std::string() : found->second;
}

// The folder whose name a bookmark row shows under its title: the first of
// the bookmark's folders, in search results only.
const JoinedFolder* breadcrumbFolder(const PopoverViewModel& model, const JoinedBookmark& bookmark,
                                     const ListMode& mode) {
    // The folder comes from the model's folder table, so its result is whatever that lookup gives
    // for the first folder id.
    if (!mode.is(ListMode::Case::search) || bookmark.folders.empty()) {
        return nullptr;
    }
    return model.folder(bookmark.folders.front());
}

}  // namespace

std::optional<std::string> currentFolderId(const JoinedBookmark& bookmark, const ListMode& mode) {
    switch (mode.kind()) {
        case ListMode::Case::starred:
        case ListMode::Case::home:
            return std::nullopt;
        case ListMode::Case::folder:
            // A folder mode that points at the home item counts as home, so it gives no folder
            // context.
            if (mode.folderId() == kHomeItemId) {
                return std::nullopt;
            }
            return mode.folderId();
        case ListMode::Case::search:
            if (bookmark.folders.empty()) {
                return std::nullopt;
            }
            // Uses the same first folder as the search breadcrumb, so the gear's context matches
            // the name shown under the title.
            return bookmark.folders.front().str();
    }
    return std::nullopt;
}

ListRowSnapshot rowContent(const PopoverViewModel& model, const RowItem& item, const ListMode& mode) {
    ListRowSnapshot row;
    // A non-folder item is taken to be a bookmark, and it is dereferenced below without a check.
    if (const JoinedFolder* folder = item.folder()) {
        row.kind = ListRowSnapshot::Kind::folder;
        row.id = folder->id;
        row.title = folder->name;
        const auto& grouping = *model.groupingResult;
        // Outside the home list, or before any grouping result is published, the folder keeps its
        // own name and gets no row tooltip.
        if (mode.is(ListMode::Case::home) && grouping) {
            if (auto label = grouping->folderLabels.find(folder->id.str());
                label != grouping->folderLabels.end()) {
                row.title = SharedText(label->second);
            }
            if (auto tip = grouping->folderTooltips.find(folder->id.str());
                tip != grouping->folderTooltips.end()) {
                row.rowTooltip = tip->second;
            }
        }
        row.fromCloudDevice = folder->cloudSourceDeviceId.has_value();
        // A cloud sync root still sets fromCloudDevice, but its icon gets no help text.
        if (!folder->isCloudSyncRoot) {
            row.iconTooltip = tooltipOf(model, folder->cloudSourceDeviceId);
        }
        row.starred = folder->starred;
        row.itemCount = folder->itemCount;
        return row;
    }
    const JoinedBookmark& bookmark = *item.bookmark();
    row.kind = ListRowSnapshot::Kind::bookmark;
    row.id = bookmark.id;
    row.title = bookmark.name.empty() ? bookmark.url : bookmark.name;
    row.url = bookmark.url;
    if (const JoinedFolder* parent = breadcrumbFolder(model, bookmark, mode)) {
        row.breadcrumb = parent->name.str();
    }
    row.parentFolderId = currentFolderId(bookmark, mode);
    row.fromCloudDevice = bookmark.cloudSourceDeviceId.has_value();
    row.iconTooltip = tooltipOf(model, bookmark.cloudSourceDeviceId);
    return row;
}

namespace {

// Whether a bookmark's row has a breadcrumb in search results (1 or 0). In
// join order a folder's bookmarks stand together, so the folder looked up
// last mostly answers for the next bookmark too.
class CaptionMemo {
  public:
    explicit CaptionMemo(const PopoverViewModel& model) : model_(model) {}

    // Only the first folder decides the answer, as in breadcrumbFolder. lastId_ views the previous
    // bookmark's text, so both uses below call the memo only while those records are alive.
    std::uint8_t operator()(const JoinedBookmark& bookmark) {
        if (bookmark.folders.empty()) {
            return 0;
        }
        const std::string_view id = bookmark.folders.front().view();
        // looked_ keeps the first call from matching an empty id against the default-empty
        // lastId_.
        if (!looked_ || id != lastId_) {
            known_ = breadcrumbFolder(model_, bookmark, ListMode::search()) != nullptr;
            lastId_ = id;
            looked_ = true;
        }
        return known_ ? 1 : 0;
    }

  private:
    const PopoverViewModel& model_;
    std::string_view lastId_;
    bool known_ = false;
    bool looked_ = false;
};

}  // namespace

const ModelRowSource::CaptionTable& ModelRowSource::captionTable() const {
    const auto bookmarks = model_.bookmarkById->sharedRecords();
    const auto folders = model_.folderById->sharedRecords();
    // The same tables while they live: the records cannot have changed.
    const bool current = table_.bookmarks.lock() == bookmarks && table_.folders.lock() == folders;
    if (!current) {
        table_.bookmarks = bookmarks;
        table_.folders = folders;
        // Rows point into this vector, and their offset from first indexes captioned.
        table_.first = bookmarks->data();
        table_.captioned.clear();
        table_.captioned.reserve(bookmarks->size());
        CaptionMemo captioned(model_);
        for (const JoinedBookmark& bookmark : *bookmarks) {
            table_.captioned.push_back(captioned(bookmark));
        }
    }
    return table_;
}

void ModelRowSource::captions(std::span<const RowItem> items, const ListMode& mode,
                              std::vector<std::uint8_t>& into) const {
    if (!mode.is(ListMode::Case::search)) {
        // Breadcrumbs only appear in search, so every other mode appends one zero per item.
        into.insert(into.end(), items.size(), 0);
        return;
    }
    const CaptionTable& table = captionTable();
    // std::less gives a total order over any pointers, which the plain < does not promise for
    // pointers into different arrays.
    const std::less<const JoinedBookmark*> before;
    const JoinedBookmark* end = table.first + table.captioned.size();
    for (const RowItem& item : items) {
        const JoinedBookmark* bookmark = item.bookmark();
        if (bookmark == nullptr) {
            into.push_back(0);
        } else if (!before(bookmark, table.first) && before(bookmark, end)) {
            into.push_back(table.captioned[static_cast<std::size_t>(bookmark - table.first)]);
        } else {
            // A record of another table: the results of a search before a refresh.
            into.push_back(CaptionMemo(model_)(*bookmark));
        }
    }
}

}  // namespace quorvane
