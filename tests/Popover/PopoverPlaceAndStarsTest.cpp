/*
 * Tests the popover model's place and stars. The place is the folder path that applyNavigation
 * builds into navigationDestinations, plus the selected-origin and navigation-path files it
 * persists, and what the first load restores from them. Stars are the starred flag and order that
 * toggleStar and setStarredOrder change. Each test fills a container fixture, calls start() or
 * creates the model and runs its queue, then checks published fields and the stored files. Place
 * writes go through persistQueue; the checks show that stored() drains the pending write, and that
 * destroying the model writes what is still queued.
 */
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

// F1 > F2 > F3 > F4 and F5 at the top level.
json::array placeTree() {
    // Four levels under F1 make the longest path: navigating to F4 yields the sync root plus four
    // ids.
    return safariTree(json::array{
        folderNode("F1", "Work",
                   json::array{folderNode(
                       "F2", "Sub",
                       json::array{folderNode("F3", "Deeper", json::array{folderNode("F4", "Deepest")})})}),
        folderNode("F5", "Home")});
}

// Every test here starts from the place tree; each test calls start() itself so it can change the
// container first.
class PopoverPlaceTest : public PopoverModelTest {
  protected:
    PopoverPlaceTest() { container.tree(placeTree()); }

    // The ids of the published path in order, so a test can compare the whole breadcrumb at once.
    std::vector<std::string> path() const {
        std::vector<std::string> ids;
        for (const FolderDestination& destination : *model->navigationDestinations) {
            ids.push_back(destination.id);
        }
        return ids;
    }
    // The tests treat the first root folder as the sync root that heads any path built from a tree
    // folder.
    std::string syncRoot() const { return (*model->rootFolders)[0].id.str(); }
};

// Tree folders give a root-prefixed path; trash, default, home and unknown ids give an empty one.
// Every navigation still resets the origin to home and writes both files.
TEST_F(PopoverPlaceTest, NavigationBuildsThePathAndWritesBothFiles) {
    start();
    struct Row {
        const char* target;
        std::vector<std::string> path;  // the sync root stands first where it is in the path
        bool fromRoot;
    };
    const Row rows[] = {
        {"F4", {"F1", "F2", "F3", "F4"}, true},
        {"F5", {"F5"}, true},
        {"trash", {}, false},
        {"default", {}, false},
        {"__home__", {}, false},
        {"no-such-folder", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        // A starred origin before each row makes the reset to home observable.
        model->selectedOriginId = OriginId::starred("F5");
        // Removing the path file first proves this navigation wrote it, even when the path is
        // empty.
        std::filesystem::remove(containerPath() / PopoverViewModel::kNavigationPathFile);
        model->applyNavigation(row.target);
        std::vector<std::string> expected = row.path;
        if (row.fromRoot) {
            // For F4 this gives {root, F1, F2, F3, F4}.
            expected.insert(expected.begin(), syncRoot());
        }
        EXPECT_EQ(path(), expected);
        EXPECT_TRUE(model->selectedOriginId->isHome());
        EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"__home__\"");
        EXPECT_EQ(parseJson(stored(PopoverViewModel::kNavigationPathFile)),
                  json::value(json::value_from(expected)));
    }
    // folderName answers from the loaded folders and gives nullopt for an unknown id.
    EXPECT_EQ(*model->folderName("F2"), "Sub");
    EXPECT_EQ(model->folderName("nope"), std::nullopt);
}

TEST_F(PopoverPlaceTest, GoHomeClearsSearchOriginAndPath) {
    start();
    model->applyNavigation("F3");
    model->searchText = "x";
    model->selectedOriginId = OriginId::starred("F1");
    // Writing F1 first shows that goHome overwrote the selected-folder file rather than left it.
    model->persistSelectedFolder();
    EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"F1\"");
    model->goHome();
    EXPECT_EQ(*model->searchText, "");
    EXPECT_TRUE(path().empty());
    EXPECT_EQ(*model->focus, FocusRegion::search());
    EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"__home__\"");
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[]");
}

// Restore keeps a starred id even when no such folder exists ("gone") and drops path entries it
// cannot find ("x"). It does not fill in a missing parent (F2) or prepend the root. A selected
// value that is not a string, a path that is not an array, any non-text entry, or broken JSON
// restores nothing.
TEST_F(PopoverPlaceTest, FirstLoadRestoresWhatTheFilesHold) {
    struct Row {
        const char* name;
        std::optional<std::string> selected;
        std::optional<std::string> path;
        std::optional<std::string> origin;  // the starred id, nothing for home
        std::vector<std::string> restored;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, {}},
        {"starred and a path with a lost folder", R"("F5")", R"(["F1", "x", "F3"])", "F5", {"F1", "F3"}},
        {"starred folder not checked", R"("gone")", "[]", "gone", {}},
        {"home", R"("__home__")", R"(["F2"])", std::nullopt, {"F2"}},
        {"other shapes", "7", R"({"0": "F1"})", std::nullopt, {}},
        {"not all texts", R"(["F1"])", R"(["F1", 2])", std::nullopt, {}},
        {"damaged", "\"F1", "[\"F1\"", std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(containerPath() / PopoverViewModel::kSelectedFolderFile);
        std::filesystem::remove(containerPath() / PopoverViewModel::kNavigationPathFile);
        if (row.selected) {
            container.file(PopoverViewModel::kSelectedFolderFile, *row.selected);
        }
        if (row.path) {
            container.file(PopoverViewModel::kNavigationPathFile, *row.path);
        }
        start();
        EXPECT_EQ(model->selectedOriginId->starredFolderId(), row.origin);
        EXPECT_EQ(path(), row.restored);
        // A fresh container with an identity and the place tree keeps this row's files and start
        // from reaching the next row.
        container = ContainerFixture();
        container.identity(json::object{{"localInstallId", kInstall}});
        container.tree(placeTree());
    }
}

TEST_F(PopoverPlaceTest, OnlyTheFirstSuccessfulLoadRestoresAndAFailedOneNever) {
    // A cache of "[]" is a status the refresh tests show is unreadable, so the first load fails.
    container.cacheText("[]").file(PopoverViewModel::kNavigationPathFile, R"(["F1"])");
    start();
    model->pendingNavigationFolderId = "F2";
    container.tree(safariTree(json::array{folderNode("F1", "Work", json::array{folderNode("F2", "Sub")})}));
    writeContainer();
    // A refresh after that failure neither restores the stored ["F1"] nor applies the pending
    // navigation, which stays set.
    model->refresh();
    EXPECT_TRUE(path().empty());
    EXPECT_EQ(model->pendingNavigationFolderId, "F2");
}

TEST_F(PopoverPlaceTest, PendingNavigationIsAppliedByTheFirstLoad) {
    container.file(PopoverViewModel::kNavigationPathFile, R"(["F1"])");
    writeContainer();
    // Creating the model only queues its first load, so the pending id set next is seen by it.
    model = PopoverViewModel::create(dependencies());
    model->pendingNavigationFolderId = "F3";
    queue.runPending();
    // The pending navigation wins over the stored ["F1"], and the load clears it once applied.
    EXPECT_EQ(path(), (std::vector<std::string>{syncRoot(), "F1", "F2", "F3"}));
    EXPECT_EQ(model->pendingNavigationFolderId, std::nullopt);
}

// Each Li's parent is L(i+1) mod 150, so walking up from L0 never reaches a root. The walk keeps
// L0 through L99, 100 ids, and the path lists them top first: L99 first, L0 last.
TEST_F(PopoverPlaceTest, ALoopingParentChainStopsAtAHundredIds) {
    json::object folders;
    for (int i = 0; i < 150; ++i) {
        folders[fmt::format("L{}", i)] = json::object{{"name", fmt::format("Loop {}", i)},
                                                      {"parentFolderId", fmt::format("L{}", (i + 1) % 150)},
                                                      {"cloudSourceDeviceId", "d1"}};
    }
    container.folderMetadata(folders);
    start();
    ASSERT_NE(model->folderById->find("L0"), nullptr);
    ASSERT_TRUE(model->folderById->find("L0")->parentId.has_value());
    model->applyNavigation("L0");
    const auto ids = path();
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.back(), "L0");
    EXPECT_EQ(ids.front(), "L99");
}

// The place is taken at the call and written on the persist queue: nothing
// before it runs, the newest value after, never an older one over a newer.
TEST_F(PopoverPlaceTest, PlaceWritesWaitForTheQueueAndTheLastOneLands) {
    start();
    const std::string root = syncRoot();
    const std::string pathFile = std::string("container/") + PopoverViewModel::kNavigationPathFile;
    // The starred F5 written here is replaced by home, because the navigations below reset the
    // origin.
    model->selectedOriginId = OriginId::starred("F5");
    model->persistSelectedFolder();
    model->applyNavigation("F4");
    model->applyNavigation("F5");
    // Changed after the call, not written: the value was taken at the call.
    model->navigationDestinations = std::vector<FolderDestination>{};
    // Nothing reaches disk until the queue runs.
    EXPECT_FALSE(dir.exists(pathFile));
    // One persistSelectedFolder call and two navigations share a single queued task.
    EXPECT_EQ(persistQueue.pendingCount(), 1u);
    EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"__home__\"");
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[\"" + root + "\",\"F5\"]");

    // A flush writes at once; the task queued before it finds the newer value.
    model->applyNavigation("F3");
    // The flush writes the F3 path at once: root, F1, F2, F3 is 4 entries.
    model->flushPersistedState();
    EXPECT_EQ(parseJson(dir.read(pathFile))->as_array().size(), 4u);
    model->applyNavigation("F2");
    EXPECT_EQ(persistQueue.pendingCount(), 1u);
    // Reading through stored() runs the pending task, so the count drops from one to zero.
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[\"" + root + "\",\"F1\",\"F2\"]");
    EXPECT_EQ(persistQueue.pendingCount(), 0u);
}

// Quitting right after a navigation: the model's destruction writes what its
// queue has not, with the queue never run and with the real background queue
// racing it.
TEST_F(PopoverPlaceTest, DestructionRightAfterANavigationLeavesTheLastPlaceOnDisk) {
    for (const bool realQueue : {false, true}) {
        SCOPED_TRACE(realQueue ? "background queue" : "queue never run");
        auto given = dependencies();
        if (realQueue) {
            given.persistQueue = nullptr;
        }
        start(std::move(given));
        const std::string root = syncRoot();
        // Twenty rounds of navigate, go home and bar activation pile up writes ahead of the final
        // navigation.
        for (int i = 0; i < 20; ++i) {
            model->applyNavigation(i % 2 == 0 ? "F4" : "F5");
            model->goHome();
            model->activateBarItem("F5");
        }
        model->applyNavigation("F3");
        // The file is read right after the reset, so destruction itself must have written the F3
        // path.
        model.reset();
        EXPECT_EQ(dir.read(std::string("container/") + PopoverViewModel::kNavigationPathFile),
                  "[\"" + root + "\",\"F1\",\"F2\",\"F3\"]");
        EXPECT_EQ(dir.read(std::string("container/") + PopoverViewModel::kSelectedFolderFile),
                  "\"__home__\"");
        // Leftover tasks on the fixture's queue are drained before the next round starts.
        persistQueue.runPending();
    }
}

TEST_F(PopoverPlaceTest, AFailedPlaceWriteIsLoggedAndLosesNothingElse) {
    container.file(PopoverViewModel::kSelectedFolderFile, R"("F5")");
    start();
    const std::string root = syncRoot();
    const auto pathFile = containerPath() / PopoverViewModel::kNavigationPathFile;
    // A child inside makes the path a non-empty directory, so writing the file there fails.
    std::filesystem::create_directories(pathFile / "inside");
    model->applyNavigation("F2");
    // The selected-folder write is separate and still lands despite the failed path write.
    EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"__home__\"");
    EXPECT_TRUE(std::filesystem::is_directory(pathFile));
    EXPECT_EQ(log.count(std::string("Could not save ") + PopoverViewModel::kNavigationPathFile), 1u);
    // The in-memory path keeps the navigation even though its file was not saved.
    EXPECT_EQ(path(), (std::vector<std::string>{root, "F1", "F2"}));

    std::filesystem::remove_all(pathFile);
    model->applyNavigation("F3");
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[\"" + root + "\",\"F1\",\"F2\",\"F3\"]");
    // Once the directory is gone the next write succeeds, and no second failure is logged.
    EXPECT_EQ(log.count("Could not save"), 1u);
}

// Children are grouped under their parent id in input order. A folder with no parent (A) adds no
// key. A parent missing from the list ("elsewhere") still gets one, so the keys are A, B and
// elsewhere.
TEST(PopoverChildFolders, GroupsFoldersUnderTheirParentsInOrder) {
    auto folder = [](const char* id, std::optional<const char*> parent) {
        JoinedFolder result{};
        result.id = id;
        if (parent) {
            result.parentId = SharedText(*parent);
        }
        return result;
    };
    const std::vector<JoinedFolder> folders = {folder("A", std::nullopt), folder("B", "A"), folder("C", "A"),
                                               folder("D", "B"), folder("E", "elsewhere")};
    SharedTextMap<std::vector<SharedText>> map;
    PopoverViewModel::buildFolderChildIdsByParent(folders, map);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map["A"], (std::vector<SharedText>{"B", "C"}));
    EXPECT_EQ(map["B"], std::vector<SharedText>{"D"});
    EXPECT_EQ(map["elsewhere"], std::vector<SharedText>{"E"});
}

// F2 starts starred at order 0 and F1 unstarred, so starring F1 should place it after F2.
class PopoverStarsTest : public PopoverModelTest {
  protected:
    PopoverStarsTest() {
        container.tree(safariTree(json::array{folderNode("F1", "Work"), folderNode("F2", "Play")}))
            .folderMetadata(json::object{{"F2", json::object{{"starred", true}, {"starredOrder", 0}}}});
    }
};

// toggleStar publishes a new table at once, with no order yet, and bumps the data generation. The
// new table shares storage with the old one, which stays unchanged, and F2's record is the same
// object.
TEST_F(PopoverStarsTest, FlipIsPublishedAtOnceThenTheStoredOrderArrives) {
    start();
    const FolderTable before = *model->folderById;
    const JoinedFolder* f1 = before.find("F1");
    ASSERT_NE(f1, nullptr);
    ASSERT_FALSE(f1->starred);
    int published = 0;
    auto subscription = model->folderById.subscribe([&](const FolderTable&) { ++published; });
    // Subscribing delivers the current table once; resetting drops that delivery so only
    // toggleStar's publication counts.
    published = 0;
    const auto generation = model->dataGeneration();

    model->toggleStar("F1");
    EXPECT_EQ(published, 1);
    EXPECT_EQ(model->dataGeneration(), generation + 1);
    EXPECT_TRUE(model->folderById->find("F1")->starred);
    EXPECT_EQ(model->folderById->find("F1")->starredOrder, std::nullopt);
    EXPECT_FALSE(before.find("F1")->starred);
    EXPECT_TRUE(model->folderById->sharesStorageWith(before));
    EXPECT_EQ(model->folderById->find("F2"), before.find("F2"));

    // The write runs in a task; its notification schedules the refresh.
    queue.runPending();
    EXPECT_EQ(center.postCount(kDataUpdatedNotification), 1);
    // Two refreshes: the one start ran and the one the data-updated notification scheduled.
    EXPECT_EQ(refreshCount(), 2u);
    EXPECT_TRUE(model->folderById->find("F1")->starred);
    // The stored order puts F1 at 1, after F2 at 0.
    EXPECT_EQ(model->folderById->find("F1")->starredOrder, 1);
}

TEST_F(PopoverStarsTest, FailedWriteIsLoggedAndTheStarReverts) {
    start();
    const auto metadata = containerPath() / AppGroupDataStore::kFolderMetadataFile;
    std::filesystem::remove(metadata);
    // A directory where the metadata file was makes the star write fail.
    std::filesystem::create_directory(metadata);
    model->toggleStar("F1");
    EXPECT_TRUE(model->folderById->find("F1")->starred);
    queue.runPending();
    EXPECT_TRUE(log.contains(
        "toggleStar failed: The operation couldn’t be completed. (Quorvane.AppGroupError error 0.)"));
    // The optimistic star is undone after the failure, and a refresh still runs.
    EXPECT_FALSE(model->folderById->find("F1")->starred);
    EXPECT_EQ(refreshCount(), 2u);

    model->setStarredOrder("F2", 5);
    queue.runPending();
    // A failed reorder is logged the same way and also triggers a refresh, making three.
    EXPECT_TRUE(log.contains("setStarredOrder failed: "));
    EXPECT_EQ(refreshCount(), 3u);
}

TEST_F(PopoverStarsTest, UnknownIdStartsNothing) {
    start();
    int published = 0;
    auto subscription = model->folderById.subscribe([&](const FolderTable&) { ++published; });
    const auto generation = model->dataGeneration();
    model->toggleStar("no-such-folder");
    // The one publication is the subscription's initial delivery: an unknown id publishes nothing,
    // queues no task and keeps the generation.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(model->dataGeneration(), generation);
}

TEST_F(PopoverStarsTest, WriteStillHappensWhenTheModelIsGone) {
    start();
    model->toggleStar("F1");
    model.reset();
    // The queued write does not depend on the model and still posts its notification after the
    // model is gone.
    queue.runPending();
    EXPECT_EQ(center.postCount(kDataUpdatedNotification), 1);
}

TEST_F(PopoverStarsTest, ReorderIsStoredAndShownByTheNextRefresh) {
    start();
    model->toggleStar("F1");
    queue.runPending();
    queue.advance(std::chrono::seconds(1));
    model->setStarredOrder("F1", 0);
    queue.runPending();
    queue.advance(std::chrono::seconds(1));
    // Moving F1 to slot 0 pushes F2, which held 0, down to 1.
    EXPECT_EQ(model->folderById->find("F1")->starredOrder, 0);
    EXPECT_EQ(model->folderById->find("F2")->starredOrder, 1);
}

}  // namespace
}  // namespace quorvane::testing
