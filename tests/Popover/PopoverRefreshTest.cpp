/*
 * Tests refresh(): the order it publishes fields, which records and tables it keeps, and how a
 * failed read leaves the earlier data in place. It also covers how the local device id and device
 * list reach the grouping script, the connect-cell reset, background favicon loading and the
 * watchdog summary. The fixture's container holds a folder with one bookmark, two top-level
 * bookmarks of which B3 is trashed, and two cloud roots. The grouping script echoes its inputs
 * back as folder labels, which label() reads. recordAll() subscribes to every published field so a
 * test can compare the exact sequence of assignments.
 */
#include "Join/FaviconStore.hpp"
#include "Popover/PopoverTestSupport.hpp"
#include "Storage/AppGroupReadStats.hpp"

namespace quorvane::testing {
namespace {

// A PNG data URL served as every favicon in these tests.
constexpr const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/"
    "iZk9HQAAAABJRU5ErkJggg==";

// Folder metadata for a cloud sync root belonging to the given device.
json::object cloudRoot(std::string_view name, std::string_view device) {
    return json::object{{"name", name}, {"cloudSourceDeviceId", device}, {"isCloudSyncRoot", true}};
}

// C2 is the root the grouping hides, and B3 is trashed through bookmark metadata.
class PopoverRefreshTest : public PopoverModelTest {
  protected:
    PopoverRefreshTest() {
        container
            .tree(safariTree(json::array{
                folderNode("F1", "Work", json::array{bookmarkNode("B1", "One", "https://example.com/1")}),
                bookmarkNode("B2", "Two", "https://example.org/2"),
                bookmarkNode("B3", "Three", "https://example.net/3")}))
            .bookmarkMetadata(json::object{{"B3", json::object{{"status", "trashed"}}}})
            .folderMetadata(
                json::object{{"C1", cloudRoot("Phone", "d1")}, {"C2", cloudRoot("hide me", "d2")}});
    }

    // The labels the echoing grouping script hands back.
    std::string label(const std::string& key) const {
        const auto& grouped = *model->groupingResult;
        if (!grouped) {
            return "<no grouping>";
        }
        auto found = grouped->folderLabels.find(key);
        return found == grouped->folderLabels.end() ? "<none>" : found->second;
    }

    // Subscribes to every published field and records each assignment's name.
    std::vector<std::string> publications;
    // Held so each recording subscription stays alive for the test.
    std::vector<Subscription> subscriptions;
    template <typename T>
    void record(Published<T>& field, const char* name) {
        subscriptions.push_back(field.subscribe([this, name](const T&) { publications.push_back(name); }));
    }
    void recordAll() {
        PopoverViewModel& m = *model;
        record(m.rootFolders, "rootFolders");
        record(m.allBookmarksFlat, "allBookmarksFlat");
        record(m.folderById, "folderById");
        record(m.bookmarkById, "bookmarkById");
        record(m.allFolderIds, "allFolderIds");
        record(m.folderChildIdsByParent, "folderChildIdsByParent");
        record(m.mixedChildIdsByFolder, "mixedChildIdsByFolder");
        record(m.searchText, "searchText");
        record(m.groupingResult, "groupingResult");
        record(m.cloudSourceTooltips, "cloudSourceTooltips");
        record(m.isLoading, "isLoading");
        record(m.readFailure, "readFailure");
        record(m.selectedOriginId, "selectedOriginId");
        record(m.navigationDestinations, "navigationDestinations");
        record(m.focus, "focus");
        record(m.isCloudConnected, "isCloudConnected");
        record(m.connectCellDismissed, "connectCellDismissed");
        record(m.updateReadyVersion, "updateReadyVersion");
        record(m.updateBannerDismissedVersion, "updateBannerDismissedVersion");
        // Clears what the subscriptions recorded while being made, so only later assignments
        // count.
        publications.clear();
    }
};

TEST_F(PopoverRefreshTest, PublishesInOrderAndHidesTheRootsTheGroupingHides) {
    start();
    recordAll();
    model->refresh();
    // rootFolders is published twice: once with the folders and again after the grouping result
    // hides C2. isLoading and focus come last.
    EXPECT_EQ(publications, (std::vector<std::string>{
                                "folderById", "allFolderIds", "rootFolders", "groupingResult",
                                "cloudSourceTooltips", "rootFolders", "bookmarkById", "allBookmarksFlat",
                                "folderChildIdsByParent", "mixedChildIdsByFolder", "readFailure",
                                "isCloudConnected", "updateReadyVersion", "isLoading", "focus"}));
    std::vector<std::string> roots;
    for (const RootFolder& root : *model->rootFolders) {
        roots.push_back(root.id.str());
    }
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_TRUE(model->folderById->find(roots[0])->isSyncRoot);
    EXPECT_EQ(roots[1], "C1");
    EXPECT_TRUE(model->folderById->contains("C2"));
    // C2 leaves the roots but stays in folderById.
    EXPECT_EQ(model->groupingResult->value().hiddenFolderIds, std::set<std::string>{"C2"});
}

// The trashed B3 is found by id but left out of the flat list. default and trash stay out of
// allFolderIds though trash is in folderById. F1 has one mixed child, B1, and the sync root's only
// folder child is F1.
TEST_F(PopoverRefreshTest, KeepsEveryRecordOnceAndTheTrashedOnlyById) {
    start();
    EXPECT_TRUE(model->bookmarkById->contains("B3"));
    std::vector<std::string> active;
    model->allBookmarksFlat->forEach(
        [&](const JoinedBookmark& bookmark) { active.push_back(bookmark.id.str()); });
    EXPECT_EQ(active, (std::vector<std::string>{"B1", "B2"}));
    std::vector<std::string> folderIds;
    for (const SharedText& id : *model->allFolderIds) {
        folderIds.push_back(id.str());
    }
    EXPECT_EQ(std::count(folderIds.begin(), folderIds.end(), "default"), 0);
    EXPECT_EQ(std::count(folderIds.begin(), folderIds.end(), "trash"), 0);
    EXPECT_TRUE(model->folderById->contains("trash"));
    ASSERT_NE(model->mixedChildIdsByFolder->find("F1"), nullptr);
    EXPECT_EQ(model->mixedChildIdsByFolder->find("F1")->size(), 1u);
    const SharedText syncRoot = (*model->rootFolders)[0].id;
    ASSERT_NE(model->folderChildIdsByParent->find(syncRoot), nullptr);
    EXPECT_EQ(*model->folderChildIdsByParent->find(syncRoot), std::vector<SharedText>{"F1"});
    // Records are shared with the tables, not copied.
    EXPECT_EQ(&(*model->allBookmarksFlat)[0], model->bookmarkById->find("B1"));
    EXPECT_EQ(model->dataGeneration(), 1);
    model->refresh();
    // Each successful refresh raises the data generation by one.
    EXPECT_EQ(model->dataGeneration(), 2);
}

// Between refreshes the model holds its records and tables, nothing of the
// files they were joined from, and nothing that keeps the records of an
// earlier refresh alive (such as the last search's results).
TEST_F(PopoverRefreshTest, BetweenRefreshesOnlyTheLatestRecordsAreHeld) {
    start();
    HeldBytes adapter;
    // Adapter bytes count what is kept of the files the records came from.
    model->countAdapterBytes(adapter);
    EXPECT_EQ(adapter.total(), 0u);
    HeldBytes records;
    model->countRecordBytes(records);
    EXPECT_GT(records.total(), 0u);

    model->searchText = "two";
    // "two" matches only B2.
    ASSERT_EQ(model->searchResults().size(), 1u);
    const std::weak_ptr<const std::vector<JoinedBookmark>> before = model->bookmarkById->sharedRecords();
    const std::weak_ptr<const std::vector<JoinedFolder>> foldersBefore = model->folderById->sharedRecords();
    model->refresh();
    // The earlier records expire after the refresh, so the search results hold none of them; the
    // next call recomputes one result.
    EXPECT_TRUE(before.expired());
    EXPECT_TRUE(foldersBefore.expired());
    EXPECT_EQ(model->searchResults().size(), 1u);
    HeldBytes after;
    model->countAdapterBytes(after);
    EXPECT_EQ(after.total(), 0u);
}

// Every row fails to read; only a status of exactly "denied" maps to permissionDenied. A granted
// status without a tree fails in the adapter instead, which logs its own error.
TEST_F(PopoverRefreshTest, StatusFailuresPublishOnlyTheFailure) {
    struct Row {
        const char* name;
        std::optional<std::string> cacheText;  // nothing: no cache file
        ReadFailure failure;
        const char* endLine;
    };
    const Row rows[] = {
        {"missing", std::nullopt, ReadFailure::unreadable, "(cache status: <private>)"},
        {"array", "[]", ReadFailure::unreadable, "(cache status: <private>)"},
        {"empty object", "{}", ReadFailure::unreadable, "(cache status: <private>)"},
        {"no key", R"({"tree": []})", ReadFailure::unreadable, "(cache status: <private>)"},
        {"number", R"({"permissionStatus": 7})", ReadFailure::unreadable, "(cache status: <private>)"},
        {"denied", R"({"permissionStatus": "denied"})", ReadFailure::permissionDenied,
         "(cache status: <private>)"},
        {"other", R"({"permissionStatus": "other"})", ReadFailure::unreadable, "(cache status: <private>)"},
        {"granted without tree", R"({"permissionStatus": "granted"})", ReadFailure::unreadable,
         "(adapter error)"},
    };
    start();
    ASSERT_EQ(*model->readFailure, std::nullopt);
    recordAll();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(containerPath() / "bookmarks-cache.json");
        if (row.cacheText) {
            writeFile("bookmarks-cache.json", *row.cacheText);
        }
        publications.clear();
        log.clear();
        const auto generation = model->dataGeneration();
        model->refresh();
        EXPECT_EQ(*model->readFailure, row.failure);
        // The focus repair runs after a failed refresh too.
        EXPECT_EQ(publications, (std::vector<std::string>{"readFailure", "isLoading", "focus"}));
        // A failed refresh publishes no data, keeps the generation, and leaves the two earlier
        // root folders in place.
        EXPECT_EQ(model->dataGeneration(), generation);
        EXPECT_EQ(model->rootFolders->size(), 2u);
        EXPECT_TRUE(log.contains(std::string("refresh() END duration=0.0ms ") + row.endLine));
        EXPECT_EQ(log.contains("Adapter read failed: "), std::string(row.endLine) == "(adapter error)");
        // The main-thread activity label is cleared once the refresh ends.
        EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");
    }
}

// When the very first refresh fails, loading still ends and the failure is shown over empty tables
// with generation 0.
TEST_F(PopoverRefreshTest, FirstRefreshThatFailsEndsTheLoadWithTheFailure) {
    container.cacheText(R"({"permissionStatus": "denied"})");
    start();
    EXPECT_FALSE(*model->isLoading);
    EXPECT_EQ(*model->readFailure, ReadFailure::permissionDenied);
    EXPECT_TRUE(model->folderById->empty());
    EXPECT_EQ(model->dataGeneration(), 0);
    EXPECT_NE(watchdogLog().find("REFRESH 0ms reads=1 bytesParsed=0.0MB folders=0"), std::string::npos);
}

// The device id is taken from settings first. An empty value or non-object settings fall through
// to the keychain item, then to the legacy item, else "". Without cloud roots there is no grouping
// result. The grouping option is true unless settings name it.
TEST_F(PopoverRefreshTest, LocalDeviceIdComesFromSettingsKeychainOrLegacyItem) {
    struct Row {
        const char* name;
        json::value settings;
        std::optional<std::string> stored;
        std::optional<std::string> legacy;
        bool withRoots;
        const char* localId;
    };
    const Row rows[] = {
        {"settings", json::object{{"cloudSync", json::object{{"deviceId", "from-settings"}}}},
         "from-keychain", "from-legacy", true, "from-settings"},
        {"empty in settings", json::object{{"cloudSync", json::object{{"deviceId", ""}}}}, "from-keychain",
         std::nullopt, true, "from-keychain"},
        {"settings not an object", json::array{1}, "from-keychain", std::nullopt, true, "from-keychain"},
        {"legacy", json::object{}, std::nullopt, "from-legacy", true, "from-legacy"},
        {"none", json::object{{"groupSyncedBrowsers", false}}, std::nullopt, std::nullopt, true, ""},
        {"legacy without cloud roots", json::object{}, std::nullopt, "from-legacy", false, "<no grouping>"},
    };
    const auto stored = KeychainManager::dataProtectionQuery(PopoverViewModel::kKeychainService,
                                                             PopoverViewModel::kKeychainDeviceAccount);
    const auto legacy = KeychainManager::legacyQuery(PopoverViewModel::kKeychainService,
                                                     PopoverViewModel::kKeychainDeviceAccount);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh keychain per row keeps one row's items and migration out of the next.
        keychain = std::make_shared<InMemoryKeychainBackend>();
        KeychainManager::useBackend(keychain);
        if (row.stored) {
            keychain->putItem(stored, *row.stored);
        }
        if (row.legacy) {
            keychain->putItem(legacy, *row.legacy);
        }
        if (!row.withRoots) {
            // Empty folder metadata removes both cloud roots.
            container.folderMetadata(json::object{});
        }
        container.settings(row.settings);
        start();
        EXPECT_EQ(label("localId"), row.localId);
        if (row.withRoots) {
            const bool switched =
                row.settings.is_object() && row.settings.get_object().contains("groupSyncedBrowsers");
            EXPECT_EQ(label("opts"),
                      switched ? R"({"groupSyncedBrowsers":false})" : R"({"groupSyncedBrowsers":true})");
        }
        // A legacy item found with no current one is moved into the current item and deleted.
        if (row.legacy && !row.stored) {
            EXPECT_EQ(keychain->item(stored), row.legacy) << "migrated";
            EXPECT_EQ(keychain->item(legacy), std::nullopt);
        }
    }
}

// A device map passes through only when every value is an object; one other value, or an array,
// reaches the grouping as {}.
TEST_F(PopoverRefreshTest, DevicesOfAnotherShapeReachTheGroupingAsAnEmptyObject) {
    const std::pair<json::value, std::string> cases[] = {
        {json::object{{"d1", json::object{{"name", "Phone"}}}}, R"({"d1":{"name":"Phone"}})"},
        {json::object{{"d1", json::object{}}, {"d2", 3}}, "{}"},
        {json::array{}, "{}"},
    };
    for (const auto& [devices, seen] : cases) {
        container.file("storage_cachedCloudDevices.json", serializeJson(devices));
        start();
        EXPECT_EQ(label("devices"), seen);
    }
}

TEST_F(PopoverRefreshTest, ConnectingResetsADismissedBannerOnce) {
    defaults.setBool(PopoverViewModel::kConnectCellDismissedKey, true);
    start();
    EXPECT_TRUE(*model->connectCellDismissed);
    EXPECT_FALSE(*model->isCloudConnected);
    // Only the change from disconnected to connected clears a dismissal, in both the model and
    // defaults.
    cloudConnected = true;
    model->refresh();
    EXPECT_TRUE(*model->isCloudConnected);
    EXPECT_FALSE(*model->connectCellDismissed);
    EXPECT_FALSE(defaults.boolForKey(PopoverViewModel::kConnectCellDismissedKey));

    // Already connected: a dismissal made since stays.
    model->connectCellDismissed = true;
    defaults.setBool(PopoverViewModel::kConnectCellDismissedKey, true);
    model->refresh();
    EXPECT_TRUE(*model->connectCellDismissed);
    EXPECT_TRUE(defaults.boolForKey(PopoverViewModel::kConnectCellDismissedKey));
}

TEST_F(PopoverRefreshTest, IconsAddedAfterLaunchAreServedAfterARefreshWithoutAContainerRead) {
    start();
    background.runPending();
    writeJson("storage_pagecellar_favicons.json",
              json::object{{"https://example.org", json::object{{"default", kPng}}}});
    // The refresh reloads icons in the background, so the file written after launch is picked up.
    model->refresh();
    background.runPending();
    const auto before = AppGroupReadStats::snapshot();
    EXPECT_NE(model->favicons().image("https://example.org/2"), nullptr);
    // Serving the icon reads nothing from the container, so the read count stays the same.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount);
}

TEST_F(PopoverRefreshTest, TheIconsOfTheBookmarksHostsArriveInTheBackgroundAndAreTold) {
    container.file("storage_pagecellar_favicons.json",
                   serializeJson(json::object{{"https://example.org", json::object{{"default", kPng}}},
                                              {"https://unused.example", json::object{{"default", kPng}}}}));
    start();
    const std::uint64_t arrivals = *model->faviconArrivals;
    // Icons are not ready at start: the background load must run first.
    EXPECT_EQ(model->favicons().image("https://example.org/2"), nullptr);
    background.runPending();
    // The arrival count changes only when the main queue delivers the background result.
    EXPECT_EQ(*model->faviconArrivals, arrivals);
    queue.runPending();
    EXPECT_EQ(*model->faviconArrivals, arrivals + 1);
    EXPECT_NE(model->favicons().image("https://example.org/2"), nullptr);
    // One icon of one pixel: the host no bookmark uses was not decoded.
    EXPECT_EQ(model->favicons().decodedBytes(), 4u);
}

TEST_F(PopoverRefreshTest, SummaryGoesToTheWatchdog) {
    start();
    const std::string line = watchdogLog();
    EXPECT_NE(line.find("REFRESH 0ms reads="), std::string::npos) << line;
    // The summary line carries the folder count of the loaded table.
    EXPECT_NE(line.find(fmt::format("folders={}", model->folderById->size())), std::string::npos) << line;
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");
}

}  // namespace
}  // namespace quorvane::testing
