/*
 * Reloads the popover's data on each refresh. It checks the cache file's status, reads folders and
 * bookmarks through the adapter, and derives the published tables: folder ids, root folders,
 * device grouping, the flat active bookmarks and the child tables. On the first successful load it
 * restores the stored place and any pending navigation. A failed status or a failed adapter read
 * sets readFailure and leaves load early with the earlier tables untouched. Releasing the kept
 * files, restoring focus and logging the summary still follow.
 */
#include <fmt/format.h>

#include "Join/FaviconStore.hpp"
#include "Join/SafariDeviceGrouping.hpp"
#include "Popover/CacheStatus.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/MainThreadActivity.hpp"
#include "Storage/MainThreadWatchdog.hpp"

namespace quorvane {

namespace {

// The "refresh" label spans the whole refresh; the summary closes it, and
// so does any way out that skips the summary.
class RefreshLabel {
  public:
    // The label is pushed on construction. close pops it at most once, and the destructor covers
    // the paths that skip the explicit close.
    RefreshLabel() { MainThreadActivity::push("refresh"); }
    ~RefreshLabel() { close(); }
    RefreshLabel(const RefreshLabel&) = delete;
    RefreshLabel& operator=(const RefreshLabel&) = delete;
    void close() {
        if (open_) {
            open_ = false;
            MainThreadActivity::pop();
        }
    }

  private:
    bool open_ = true;
};

// Runs step under a main-thread activity scope named label. Result is given explicitly because it
// is not deduced from step.
template <typename Result, typename Step>
Result labelled(const char* label, Step&& step) {
    MainThreadActivityScope scope(label);
    return step();
}

// Elapsed monotonic time in fractional milliseconds.
double millisecondsSince(const Clock& clock, Clock::MonotonicTime start) {
    return std::chrono::duration<double, std::milli>(clock.monotonicNow() - start).count();
}

// The devices file as the grouping takes it: an object of objects, else empty.
json::object readDevices(const AppGroupManager& appGroup) {
    // A missing or non-object file gives an empty object.
    auto value = appGroup.readJSONValue(PopoverViewModel::kCloudDevicesFile);
    if (!value || !value->is_object()) {
        return {};
    }
    for (const auto& entry : value->get_object()) {
        if (!entry.value().is_object()) {
            return {};
        }
    }
    return std::move(value->get_object());
}

json::object readSettings(const AppGroupManager& appGroup) {
    // Only the top level is checked; entries of any type are kept.
    auto value = appGroup.readJSONValue(PopoverViewModel::kSettingsFile);
    if (!value || !value->is_object()) {
        return {};
    }
    return std::move(value->get_object());
}

// Core folders are left out of allFolderIds, so literal search never lists them.
bool isCoreFolderId(std::string_view id) {
    return id == "default" || id == "trash";
}

}  // namespace

void PopoverViewModel::refresh() {
    const auto start = clock_.monotonicNow();
    logger_.info("refresh() START");
    RefreshLabel label;
    const auto before = AppGroupReadStats::snapshot();
    // Cleared at the start, so a request made during this refresh sets it again.
    refreshPending_ = false;
    // Focus and visible rows are captured before any table changes, so restoreFocus can compare
    // them with the new rows.
    const FocusRegion previousFocus = *focus;
    const RowIds previousRowIds = visibleRowIds();

    // Set when a pending navigation ran. That navigation chose its own focus, so restoreFocus is
    // skipped.
    bool navigated = false;
    auto load = [&] {
        const auto data = appGroup_.readData(kCacheFile, true);
        const CacheStatus status = data ? scanCacheStatus(*data) : CacheStatus{};
        // A text status of "denied" becomes permissionDenied. Any other status that is not granted
        // becomes unreadable. The tables keep their earlier data.
        if (!status.granted()) {
            readFailure = status.shape == CacheStatus::Shape::text && status.status == "denied"
                              ? ReadFailure::permissionDenied
                              : ReadFailure::unreadable;
            isLoading = false;
            // Logs "none" when the status is not text.
            const std::string shown = status.shape == CacheStatus::Shape::text ? status.status : "none";
            logger_.info("refresh() END duration={:.1f}ms (cache status: {})",
                         millisecondsSince(clock_, start), privateValue(shown));
            return;
        }

        FolderTable folders;
        BookmarkTable bookmarks;
        // Both reads share one try. If the bookmark read throws, neither table is assigned and the
        // earlier data stays whole.
        try {
            folders = FolderTable::build(labelled<std::vector<JoinedFolder>>(
                "getAllFolders", [&] { return adapter_->getAllFolders(); }));
            bookmarks = BookmarkTable::build(labelled<std::vector<JoinedBookmark>>(
                "getAllBookmarks", [&] { return adapter_->getAllBookmarks(); }));
        } catch (const std::exception& error) {
            logger_.error("Adapter read failed: {}", error.what());
            readFailure = ReadFailure::unreadable;
            isLoading = false;
            logger_.info("refresh() END duration={:.1f}ms (adapter error)", millisecondsSince(clock_, start));
            return;
        }
        // The derived tables below are built from these shared record vectors, not from copies.
        const auto folderRecords = folders.sharedRecords();
        const auto bookmarkRecords = bookmarks.sharedRecords();

        // Assigned before the derivations, which read the same records.
        folderById = folders;
        std::vector<SharedText> folderIds;
        folderIds.reserve(folderRecords->size());
        for (const JoinedFolder& folder : *folderRecords) {
            if (!isCoreFolderId(folder.id)) {
                folderIds.push_back(folder.id);
            }
        }
        allFolderIds = SharedList<SharedText>(std::move(folderIds));
        rootFolders = labelled<std::vector<RootFolder>>(
            "getRootFolders", [&] { return SafariJoinAdapter::getRootFolders(*folderRecords); });

        const json::object devices = readDevices(appGroup_);
        const json::object settings = readSettings(appGroup_);
        const std::string localId = determineLocalDeviceId(settings);
        // Grouping defaults to on; only a boolean setting overrides it.
        bool groupSyncedBrowsers = true;
        if (const json::value* value = settings.if_contains("groupSyncedBrowsers");
            value && value->is_bool()) {
            groupSyncedBrowsers = value->get_bool();
        }

        // Each cloud sync root becomes a JSON object for the grouping. A root with no source
        // device gets a null cloudSourceDeviceId.
        std::vector<json::object> roots;
        for (const JoinedFolder& folder : *folderRecords) {
            if (!folder.isCloudSyncRoot) {
                continue;
            }
            json::object root;
            root["id"] = std::string_view(folder.id);
            root["name"] = std::string_view(folder.name);
            if (folder.cloudSourceDeviceId) {
                root["cloudSourceDeviceId"] = std::string_view(*folder.cloudSourceDeviceId);
            } else {
                root["cloudSourceDeviceId"] = nullptr;
            }
            root["isCloudSyncRoot"] = true;
            roots.push_back(std::move(root));
        }
        std::optional<GroupingResult> grouped;
        // Without a grouping or without roots, grouped stays empty, so the tooltips are cleared
        // and no root is hidden.
        if (grouping_ && !roots.empty()) {
            // A failing script leaves the roots ungrouped; the popover works without it.
            try {
                grouped = grouping_->computeGrouping(roots, devices, localId, groupSyncedBrowsers);
            } catch (const std::exception&) {
                grouped.reset();
            }
        }
        groupingResult = grouped;
        cloudSourceTooltips = grouped ? grouped->deviceTooltips : std::map<std::string, std::string>{};
        // Hidden roots are filtered out of rootFolders. For example, roots [a, b, c] with b hidden
        // become [a, c].
        if (grouped && !grouped->hiddenFolderIds.empty()) {
            const TextSet hidden(grouped->hiddenFolderIds.begin(), grouped->hiddenFolderIds.end());
            std::vector<RootFolder> shown;
            for (const RootFolder& root : *rootFolders) {
                if (!hidden.contains(root.id)) {
                    shown.push_back(root);
                }
            }
            rootFolders = std::move(shown);
        }

        bookmarkById = bookmarks;
        // The icons of these bookmarks' hosts, from the file as it is now.
        favicons_->preloadInBackground([bookmarks](const auto& visit) {
            bookmarks.forEach([&](const JoinedBookmark& bookmark) { visit(bookmark.url.view()); });
        });
        // Holds the positions of records whose status is "active", as 32-bit indices into
        // bookmarkRecords.
        std::vector<std::uint32_t> active;
        for (std::size_t position = 0; position < bookmarkRecords->size(); ++position) {
            if ((*bookmarkRecords)[position].status == "active") {
                active.push_back(static_cast<std::uint32_t>(position));
            }
        }
        allBookmarksFlat = BookmarkSelection(bookmarkRecords, std::move(active));
        folderChildIdsByParent = labelled<ChildFolderIdTable>("folderContentsLoop", [&] {
            SharedTextMap<std::vector<SharedText>> childIds;
            buildFolderChildIdsByParent(*folderRecords, childIds);
            return ChildFolderIdTable(std::move(childIds));
        });
        mixedChildIdsByFolder = labelled<ChildRefTable>("deriveChildRefs", [&] {
            return ChildRefTable(adapter_->deriveChildRefs(*folderRecords, *bookmarkRecords));
        });

        // searchResults reuses its memo only for the same generation, so this increment
        // invalidates old results.
        ++dataGeneration_;
        // Results of the data before: they would keep its records alive.
        searchMemo_.reset();
        readFailure = std::nullopt;

        // The dismissal resets only when the state goes from not connected to connected. Staying
        // connected keeps a dismissed cell hidden.
        const bool connected = cloudConnectedProvider_();
        if (connected && !*isCloudConnected) {
            connectCellDismissed = false;
            defaults_.setBool(kConnectCellDismissedKey, false);
        }
        isCloudConnected = connected;
        updateReadyVersion = updateReadyVersionProvider_();

        // Runs only on the first successful load. The restore comes first because applyNavigation
        // then replaces the restored path and origin and writes them.
        const bool wasLoading = *isLoading;
        isLoading = false;
        if (wasLoading) {
            restorePersistedState();
            if (pendingNavigationFolderId) {
                const std::string folderId = std::move(*pendingNavigationFolderId);
                pendingNavigationFolderId.reset();
                applyNavigation(folderId);
                navigated = true;
            }
        }
        logger_.info("refresh() END duration={:.1f}ms", millisecondsSince(clock_, start));
    };
    // The early returns leave only the lambda. The steps below run after a failure too.
    load();
    // Nothing of the files stays until the next refresh, which mostly
    // follows a change of them: it reads them again.
    adapter_->releaseKeptFiles();

    if (!navigated) {
        restoreFocus(previousFocus, previousRowIds);
    }
    // Closed before the summary is logged, so the summary is not counted under the refresh label.
    label.close();
    logRefreshSummary(start, before.readCount, before.bytesRead);
}

// The lookup order is a non-empty cloudSync.deviceId in the settings, then the keychain, then a
// legacy keychain entry (migrated on read), and finally an empty string.
std::string PopoverViewModel::determineLocalDeviceId(const json::object& settings) const {
    if (const json::value* cloudSync = settings.if_contains("cloudSync");
        cloudSync && cloudSync->is_object()) {
        if (const json::value* deviceId = cloudSync->get_object().if_contains("deviceId");
            deviceId && deviceId->is_string() && !deviceId->get_string().empty()) {
            return std::string(deviceId->get_string());
        }
    }
    if (auto stored = KeychainManager::read(kKeychainService, kKeychainDeviceAccount)) {
        return *stored;
    }
    if (auto legacy = KeychainManager::readLegacy(kKeychainService, kKeychainDeviceAccount)) {
        KeychainManager::migrateLegacyValue(*legacy, kKeychainService, kKeychainDeviceAccount);
        return *legacy;
    }
    return "";
}

void PopoverViewModel::logRefreshSummary(Clock::MonotonicTime start, std::int64_t readsBefore,
                                         std::int64_t bytesBefore) {
    // Reads and bytes are differences from the snapshot taken at the start of refresh.
    const auto after = AppGroupReadStats::snapshot();
    const double durationMs = millisecondsSince(clock_, start);
    const std::int64_t reads = after.readCount - readsBefore;
    // Bytes are divided by 1,048,576, so 3,145,728 bytes logs as 3.0MB.
    const double bytesParsed = static_cast<double>(after.bytesRead - bytesBefore) / 1'048'576.0;
    watchdog_.log(fmt::format("REFRESH {:.0f}ms reads={} bytesParsed={:.1f}MB folders={}", durationMs, reads,
                              bytesParsed, folderById->size()));
}

}  // namespace quorvane
