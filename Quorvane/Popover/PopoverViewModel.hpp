#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Join/GroupingResult.hpp"
#include "Join/ImageDecoder.hpp"
#include "Join/JoinedRecords.hpp"
#include "Join/SafariJoinAdapter.hpp"
#include "Join/TextKey.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Clock.hpp"
#include "Platform/LocalNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/BackgroundStorageWriter.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"
#include "Popover/FocusRegion.hpp"
#include "Popover/FocusTarget.hpp"
#include "Popover/KeyboardNavModifier.hpp"
#include "Popover/MenuBarViewModel.hpp"
#include "Popover/PopoverViewBinding.hpp"
#include "Popover/Published.hpp"
#include "Popover/RecordTables.hpp"
#include "Popover/RowList.hpp"
#include "Popover/SearchIndex.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

class AppGroupDataStore;
class FaviconStore;
class MainThreadWatchdog;
class NotificationObserving;
class SafariDeviceGrouping;

// Why the last refresh could not load the bookmarks.
enum class ReadFailure : std::uint8_t {
    // The cache says the application may not read the browser's bookmarks.
    permissionDenied,
    // The cache is missing, unreadable or has another status, or the join failed.
    unreadable,
};

// What the popover's empty-state view shows.
struct EmptyStateScenario {
    enum class Kind : std::uint8_t { searchZero, noData, permissionDenied, readFailed, loading };
    Kind kind = Kind::noData;
    // The search text as typed, for `searchZero`.
    std::string query;

    friend bool operator==(const EmptyStateScenario&, const EmptyStateScenario&) = default;
};

// The popover's body: the list, or an empty state.
struct ContentState {
    // Nothing while the list is shown.
    std::optional<EmptyStateScenario> emptyScenario;

    static ContentState list() { return {}; }
    static ContentState empty(EmptyStateScenario scenario) { return {std::move(scenario)}; }
    bool isList() const { return !emptyScenario; }

    friend bool operator==(const ContentState&, const ContentState&) = default;
};

// What the popover's model is made of; everything it touches outside itself.
struct PopoverViewModelDependencies {
    // The container gateway; must outlive the model.
    const AppGroupManager* appGroup = nullptr;
    // The main thread's queue (tasks and sleeps) and the clock its delays run on.
    MainQueue* mainQueue = nullptr;
    const Clock* clock = nullptr;  // the system clock when null
    // The cross-process names; must outlive the model.
    NotificationObserving* notificationObserver = nullptr;
    // The writer of the folders' stars, shared with the application.
    std::shared_ptr<AppGroupDataStore> dataStore;
    // The store of the banner keys.
    UserDefaults* defaults = nullptr;
    // Where "quorvane.updateAvailabilityChanged" is posted.
    LocalNotificationCenter* localNotifications = nullptr;  // the shared center when null
    // Decodes favicons; the file is read and decoded on `faviconQueue` (a
    // process-wide background queue when null), each icon kept at most
    // `faviconPixels` on a side.
    std::shared_ptr<const ImageDecoder> faviconDecoder;
    MainQueue* faviconQueue = nullptr;
    int faviconPixels = 64;
    // A serial queue that writes the selected folder and the navigation path
    // (a process-wide background queue when null).
    MainQueue* persistQueue = nullptr;
    // Where the device-grouping script is; without it, or when the script
    // fails to load, nothing is grouped.
    std::optional<std::filesystem::path> groupingResources = bundleResourcesDirectory();
    SafariJoinAdapterOptions adapterOptions;
    // Receives the refresh summary; the process-wide watchdog when null.
    MainThreadWatchdog* watchdog = nullptr;

    std::function<void()> closePopover;
    // Receives only texts that WebURL accepts.
    std::function<void(const std::string& url)> openURL;
    // Opens the web extension's options page for the row gears; they do
    // nothing without it.
    std::shared_ptr<ExtensionOptionsOpening> extensionOptions;
    // Installs the update that is ready; nothing when not given.
    std::function<void()> installUpdateAction;
    // The version of an update that is ready; never one when not given.
    std::function<std::optional<std::string>()> updateReadyVersionProvider;
    // Whether cloud synchronisation is signed in; the keychain's tokens when not given.
    std::function<bool()> cloudConnectedProvider;
};

// The one model behind the menu-bar popover: the joined bookmark data it
// shows, the load state, the chosen origin and path, the keyboard focus and
// the banners. Every published field tells its subscribers of each assignment.
// Main thread only; handlers and tasks hold the model weakly.
// The model is seen by three users under three faces: the menu-bar controller
// (MenuBarViewModel), the popover's root view (PopoverViewBinding) and the key
// bindings (KeyboardNavigating).
class PopoverViewModel final : public std::enable_shared_from_this<PopoverViewModel>,
                               public MenuBarViewModel,
                               public PopoverViewBinding,
                               public KeyboardNavigating {
  public:
    using Dependencies = PopoverViewModelDependencies;
    using FocusRegion = quorvane::FocusRegion;
    using RegionKind = quorvane::RegionKind;
    using ListAction = quorvane::ListAction;
    using ListMode = quorvane::ListMode;
    using ReadFailure = quorvane::ReadFailure;
    using ContentState = quorvane::ContentState;

    static constexpr const char* kLogCategory = "PopoverViewModel";
    static constexpr const char* kConnectCellDismissedKey = "quorvane.connectCellDismissed";
    static constexpr const char* kUpdateBannerDismissedVersionKey = "quorvane.updateBannerDismissedVersion";
    static constexpr const char* kUpdateAvailabilityChanged = "quorvane.updateAvailabilityChanged";
    static constexpr const char* kCacheFile = "bookmarks-cache.json";
    static constexpr const char* kCloudDevicesFile = "storage_cachedCloudDevices.json";
    static constexpr const char* kSettingsFile = "storage_pagecellar_settings.json";
    static constexpr const char* kSelectedFolderFile = "storage_pagecellar_selected_folder.json";
    static constexpr const char* kNavigationPathFile = "storage_quorvane_popup_nav_path.json";
    static constexpr const char* kKeychainService = "app.quorvane.Quorvane";
    static constexpr const char* kKeychainDeviceAccount = "cloudDeviceId";
    static constexpr std::chrono::milliseconds kRefreshCooldown{500};
    static constexpr std::size_t kNavigationPathLimit = 100;

    // Registers for its notifications, starts the favicon preload and queues
    // the first refresh, which holds the model until it has run.
    static std::shared_ptr<PopoverViewModel> create(Dependencies dependencies);
    ~PopoverViewModel();
    PopoverViewModel(const PopoverViewModel&) = delete;
    PopoverViewModel& operator=(const PopoverViewModel&) = delete;

    // ---- Published state -------------------------------------------------------
    // Origins of the home list: the join's sync roots minus those the grouping hides.
    Published<std::vector<RootFolder>> rootFolders;
    // Bookmarks whose status is "active", in join order.
    Published<BookmarkSelection> allBookmarksFlat;
    // Every joined folder, and every joined bookmark whatever its status, by id.
    Published<FolderTable> folderById;
    Published<BookmarkTable> bookmarkById;
    // Folder ids in join order, without "default" and "trash".
    Published<SharedList<SharedText>> allFolderIds;
    Published<ChildFolderIdTable> folderChildIdsByParent;
    Published<ChildRefTable> mixedChildIdsByFolder;
    Published<std::string> searchText;
    Published<std::optional<GroupingResult>> groupingResult;
    Published<std::map<std::string, std::string>> cloudSourceTooltips;
    // True until the first refresh has ended, whichever way.
    Published<bool> isLoading{true};
    Published<std::optional<ReadFailure>> readFailure;
    Published<OriginId> selectedOriginId{OriginId::home()};
    Published<std::vector<FolderDestination>> navigationDestinations;
    Published<FocusRegion> focus;
    Published<std::int64_t> focusReassertEpoch{0};
    Published<bool> isCloudConnected{false};
    Published<bool> connectCellDismissed{false};
    Published<std::optional<std::string>> updateReadyVersion;
    Published<std::optional<std::string>> updateBannerDismissedVersion;
    // Bumped on the main queue whenever the favicon store has new icons for
    // the rows. Not told to observe(): an icon changes no data of the model.
    Published<std::uint64_t> faviconArrivals{0};

    // ---- Fields other objects set ------------------------------------------------
    // Last bar item reached with Left or Right, by bar mode.
    std::map<std::string, std::string> lastBarItemByMode;
    // A folder to open once the first load has ended.
    std::optional<std::string> pendingNavigationFolderId;
    // Replaced by the menu-bar controller.
    std::function<void()> closePopover;
    // Set by the popover view while it is shown.
    std::function<void()> openSettingsAction;

    const std::function<void(const std::string& url)>& openURL() const { return openURL_; }
    const std::function<void()>& installUpdateAction() const { return installUpdateAction_; }
    // The banners' ✕: hides the banner and keeps it hidden across launches;
    // the update banner only for the version ready now.
    void dismissConnectCell();
    void dismissUpdateBanner();
    // The options flow the gears and banners run; nothing when not given.
    ExtensionOptionsOpening* extensionOptions() const { return extensionOptions_.get(); }

    // ---- Refresh -----------------------------------------------------------------
    // The coalescing trigger of the notification handlers; returns at once.
    void scheduleRefresh();
    // The full reload, synchronous.
    void refresh();
    void handleCacheUpdatedNotification();
    void handleDataUpdatedNotification();
    void handleUpdateAvailabilityChanged();
    // Stores the provider's version only when it differs from the held one.
    void refreshUpdateReadyVersion() override;
    // Bumped by every successful refresh and every star change.
    std::int64_t dataGeneration() const { return dataGeneration_; }

    // ---- The place: origin and path ------------------------------------------------
    static void buildFolderChildIdsByParent(const std::vector<JoinedFolder>& folders,
                                            SharedTextMap<std::vector<SharedText>>& into);
    // Both take the value at the call and write it on the persist queue; a newer
    // value always lands after an older one, and the model's destruction
    // writes what is still pending.
    void persistSelectedFolder();
    void persistNavigationPath();
    // Writes the pending place now, on the calling thread.
    void flushPersistedState();
    void restorePersistedState();
    void applyNavigation(const std::string& folderId);
    void goHome();
    std::optional<std::string> folderName(std::string_view id) const;

    // ---- Stars -----------------------------------------------------------------------
    void toggleStar(const std::string& folderId);
    void setStarredOrder(const std::string& folderId, std::int64_t toIndex);

    // ---- Focus regions, bar items and rows (computed on every call) ------------------
    // A search text of blanks is searching too; only the search trims it.
    bool isSearching() const { return !searchText->empty(); }
    // "navigating" while the path is not empty, else "root".
    std::string barModeKey() const;
    ListMode listMode() const;
    // Valid while held, whatever the model publishes meanwhile.
    RowList rows() const;
    // Reads the ids from the records: no id is copied.
    RowIds visibleRowIds() const;
    RowList childItems(std::string_view folderId) const;
    const JoinedFolder* folder(std::string_view id) const { return folderById->find(id); }
    std::vector<std::string> folderSelectorBarItemIds() const;
    std::vector<RegionKind> availableRegions() const;
    // The first bar item or row of an empty bar or list is the search field.
    FocusRegion defaultFocus(RegionKind kind) const;
    std::vector<ListAction> listActions(std::string_view rowId) const;
    ContentState contentState() const;
    bool showsUpdateBanner() const override;
    std::vector<JoinedFolder> allFolders() const;
    std::vector<JoinedFolder> sortedStarredFolders() const;
    bool hasStarredFolders() const;
    void focusFirstRowOrSearch();
    void focusFirstRowOrBarItem();
    void focusFirstBarItemOrRow();
    void restoreFocus(const FocusRegion& previous, const RowIds& previousRowIds);
    void focusNearestRow(std::string_view replacing, const RowIds& previousRowIds);

    // ---- Search ------------------------------------------------------------------------
    // Matching folders, then matching bookmarks; memoised per query and data generation.
    RowList searchResults() const;
    // The grouping's hidden folders and every folder below them; ids compare
    // canonically, as in the join's maps.
    TextSet hiddenFolderIds() const;
    SharedTextMap<std::vector<const JoinedFolder*>> childFoldersByParent() const;
    std::int64_t searchScanCountForTesting() const { return searchScanCountForTesting_; }
    // The same search done literally, every text lowercased afresh, without
    // the memo or the prepared texts: the reference the prepared search must agree with.
    RowList literalSearchResults() const;
    // The normalised query of the search text: trimmed, lowercased, NFC.
    std::string searchQuery() const;

    // ---- Keyboard movement and activation ------------------------------------------------
    const FocusRegion& keyboardFocus() const override { return *focus; }
    void setKeyboardFocus(FocusRegion region) override { focus = std::move(region); }
    bool navigationPathIsEmpty() const override { return navigationDestinations->empty(); }
    // Nothing until the menu-bar controller installed its close action.
    void requestClosePopover() override;
    void focusNextRegion() override;
    void focusPreviousRegion() override;
    void moveFocusUp() override;
    void moveFocusDown() override;
    void focusFirstRow() override;
    void focusLastRow() override;
    void moveRowFocus(int offset) override;
    void moveFocusLeft() override;
    void moveFocusRight() override;
    // True when the popover should close.
    bool activateFocusedItem() override;
    bool handleEscape() override;
    // True when a bookmark was opened.
    bool activateRow(std::string_view id);

    // ---- Navigation path ------------------------------------------------------------------
    void navigate(const std::string& folderId) override;
    // Always false: the popover stays open.
    bool activateBarItem(const std::string& id);
    void navigateBack() override;
    void navigateToPathItem(std::string_view id);
    void truncateNavigation(std::int64_t through);
    void focusAfterNavigation() override;
    void focusOriginBarItem();

    // ---- The menu-bar controller and the root view --------------------------------------
    bool isFocusOnSearch() const override { return focus->is(FocusRegion::Case::search); }
    void focusSearch() override;
    void reassertFocus() override { focusReassertEpoch = *focusReassertEpoch + 1; }
    void setClosePopover(std::function<void()> close) override { closePopover = std::move(close); }
    std::function<void()> capturedSettingsAction() const override { return openSettingsAction; }
    std::int64_t reassertEpoch() const override { return *focusReassertEpoch; }
    bool showsFolderSelectorBar() const override { return !isSearching(); }
    bool showsConnectBanner() const override { return !*isCloudConnected && !*connectCellDismissed; }
    // "list", or the empty state's kind with the query it shows.
    std::string contentKey() const override;
    bool contentIsList() const override { return contentState().isList(); }
    void setOpenSettingsAction(std::function<void()> action) override {
        openSettingsAction = std::move(action);
    }
    // A focus the user moved in the views; the list carries no row and is ignored.
    void syncFocus(const FocusTarget& target) override;
    // One call per published assignment, whichever property it was.
    Subscription observe(std::function<void()> onChange) override;

    // ---- What the model owns -------------------------------------------------------------
    FaviconStore& favicons() const { return *favicons_; }
    // For the memory report, each shared list once: the joined records with
    // their texts; the tables over them (by id, child lists, the active
    // list); the search's prepared texts and its last results; what the
    // join adapter keeps between refreshes.
    void countRecordBytes(HeldBytes& into) const;
    void countTableBytes(HeldBytes& into) const;
    void countSearchBytes(HeldBytes& into) const;
    void countAdapterBytes(HeldBytes& into) const { adapter_->countKeptBytes(into); }
    bool hasGrouping() const { return grouping_ != nullptr; }
    const AppGroupManager& appGroup() const { return appGroup_; }
    MainQueue& mainQueue() const { return mainQueue_; }

  private:
    explicit PopoverViewModel(Dependencies& dependencies);
    void start();

    // Runs `action` with the model on the main thread: at once when already
    // there, else in a task that finds the model gone and does nothing.
    void onMainThread(void (PopoverViewModel::*action)());

    // The join's result, read and published by refresh().
    struct JoinRead;
    bool publishJoin(JoinRead& read);
    std::string determineLocalDeviceId(const json::object& settings) const;
    void logRefreshSummary(Clock::MonotonicTime start, std::int64_t readsBefore, std::int64_t bytesBefore);

    // A bar focus whose pill left the bar moves to the first bar item, else on.
    void focusAfterStarToggle();
    // Tab (+1) and Shift-Tab (-1), wrapping around.
    void focusRegionAtStep(int step);
    void focusPreviousRowOrBar();
    void focusNextRow();
    // The remembered bar item of the current bar mode when still listed, else the first.
    std::optional<std::string> rememberedOrFirstBarItem(const std::vector<std::string>& items) const;
    void openInExtensionOptions(std::string_view rowId);
    std::vector<RowItem> computeLiteralSearch(const std::string& query) const;
    void watchSearchedData();

    const AppGroupManager& appGroup_;
    MainQueue& mainQueue_;
    const Clock& clock_;
    NotificationObserving& notificationObserver_;
    std::shared_ptr<AppGroupDataStore> dataStore_;
    UserDefaults& defaults_;
    LocalNotificationCenter& localNotifications_;
    MainThreadWatchdog& watchdog_;
    Logger logger_{kLogCategory};

    std::unique_ptr<SafariJoinAdapter> adapter_;
    std::unique_ptr<SafariDeviceGrouping> grouping_;
    std::shared_ptr<FaviconStore> favicons_;
    // Declared after what its writes use; its destruction writes what is pending.
    std::unique_ptr<BackgroundStorageWriter> placeWriter_;

    std::function<void(const std::string& url)> openURL_;
    std::function<void()> installUpdateAction_;
    std::shared_ptr<ExtensionOptionsOpening> extensionOptions_;
    std::function<std::optional<std::string>()> updateReadyVersionProvider_;
    std::function<bool()> cloudConnectedProvider_;

    LocalNotificationCenter::Token updateAvailabilityToken_;

    bool refreshPending_ = false;
    std::optional<Clock::MonotonicTime> lastRefreshEndedAt_;
    bool deferredRefreshScheduled_ = false;
    std::int64_t dataGeneration_ = 0;

    // The last search, kept while the data and the query stay the same.
    struct SearchMemo {
        std::string query;
        std::int64_t generation = 0;
        RowList results;
    };
    mutable std::optional<SearchMemo> searchMemo_;
    mutable std::int64_t searchScanCountForTesting_ = 0;
    // The prepared texts, built at the first search after the searched data
    // were assigned; a star toggle changes no searched text and keeps them.
    // Cleared, keeping its memory for the next build, when stale.
    mutable SearchIndex searchIndex_;
    bool keepSearchIndex_ = false;
    std::vector<Subscription> searchedDataWatches_;
    // Bumped by every assignment of a published property, for observe().
    Published<std::uint64_t> anyChange_{0};
    std::vector<Subscription> anyChangeWatches_;
    void watchAllPublished();
};

// True when the keychain holds any part of the cloud synchronisation's tokens.
bool defaultCloudConnected();

}  // namespace quorvane
