#include "Popover/ListRowSnapshot.hpp"

#include "Popover/PopoverViewModel.hpp"

namespace quorvane {
namespace {

std::string tooltipOf(const PopoverViewModel& model, const std::optional<SharedText>& deviceId) {
    if (!deviceId) {
        return {};
    }
    const auto& tooltips = *model.cloudSourceTooltips;
    auto found = tooltips.find(deviceId->str());
    return found == tooltips.end() ? std::string() : found->second;
}

}  // namespace

std::optional<std::string> currentFolderId(const JoinedBookmark& bookmark, const ListMode& mode) {
    switch (mode.kind()) {
        case ListMode::Case::starred:
        case ListMode::Case::home:
            return std::nullopt;
        case ListMode::Case::folder:
            if (mode.folderId() == kHomeItemId) {
                return std::nullopt;
            }
            return mode.folderId();
        case ListMode::Case::search:
            if (bookmark.folders.empty()) {
                return std::nullopt;
            }
            return bookmark.folders.front().str();
    }
    return std::nullopt;
}

ListRowSnapshot rowContent(const PopoverViewModel& model, const RowItem& item, const ListMode& mode) {
    ListRowSnapshot row;
    if (const JoinedFolder* folder = item.folder()) {
        row.kind = ListRowSnapshot::Kind::folder;
        row.id = folder->id;
        row.title = folder->name;
        const auto& grouping = *model.groupingResult;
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
    if (mode.is(ListMode::Case::search) && !bookmark.folders.empty()) {
        if (const JoinedFolder* parent = model.folder(bookmark.folders.front())) {
            row.breadcrumb = parent->name.str();
        }
    }
    row.parentFolderId = currentFolderId(bookmark, mode);
    row.fromCloudDevice = bookmark.cloudSourceDeviceId.has_value();
    row.iconTooltip = tooltipOf(model, bookmark.cloudSourceDeviceId);
    return row;
}

std::vector<ListRowSnapshot> rowSnapshots(const PopoverViewModel& model) {
    const ListMode mode = model.listMode();
    const RowList rows = model.rows();
    std::vector<ListRowSnapshot> result;
    result.reserve(rows.size());
    for (const RowItem& item : rows) {
        result.push_back(rowContent(model, item, mode));
    }
    return result;
}

}  // namespace quorvane
