#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorvane {

// How the local browser's bookmarks are synced with other browsers, as the
// grouping script describes it.
struct LocalBrowserSyncInfo {
    std::int64_t syncedCount = 0;
    std::string tooltip;

    bool operator==(const LocalBrowserSyncInfo&) const = default;
};

// The device grouping of the cloud sync roots that the popover's home list and
// tooltips use.
struct GroupingResult {
    std::set<std::string> visibleFolderIds;
    // Folder id -> the label the home list shows instead of the folder's name.
    std::map<std::string, std::string> folderLabels;
    // Cloud device id -> tooltip; empty when the script gave none.
    std::map<std::string, std::string> deviceTooltips;
    // Folder id -> help text of its row.
    std::map<std::string, std::string> folderTooltips;
    std::set<std::string> hiddenFolderIds;
    std::optional<LocalBrowserSyncInfo> localBrowserSyncInfo;

    bool operator==(const GroupingResult&) const = default;
};

}  // namespace quorvane
