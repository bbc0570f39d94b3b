/*
 * Tests how the popover view model keeps, restores and moves its focus, and how it handles its
 * navigation path, starred-folder order, content state and update banner. Each test builds its
 * tree with focusTree, calls begin to start the model and record the sync root's id, then drives
 * navigation, refresh and focus calls and checks the focus, the path and the files the model
 * stores. path() writes the recorded root as "R", so expectations need not know its id. Table
 * tests reuse one model and rewrite the tree before each row, so every row starts from the same
 * data.
 */
#include "Popover/KeyTrace.hpp"
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

using Focus = FocusRegion;

// R > A > {B > {C > {x}}, three bookmarks T1..T3}, Solo > {one bookmark S1}.
json::array focusTree(bool withThird = true, bool withSolo = true) {
    // A's children: B holds C, which holds bookmark x, so opening B gives the path R, A, B; T1 and
    // T2 are always present, and T3 only when withThird is set.
    json::array a{folderNode("B", "Bee",
                             json::array{folderNode("C", "Sea",
                                                    json::array{bookmarkNode("x", "X", "https://x.org/")})}),
                  bookmarkNode("T1", "One", "https://t.org/1"), bookmarkNode("T2", "Two", "https://t.org/2")};
    // With withThird false A lists B, T1 and T2, so a focus on T3 loses its row while two
    // neighbours remain.
    if (withThird) {
        a.push_back(bookmarkNode("T3", "Three", "https://t.org/3"));
    }
    json::array solo;
    // With withSolo false Solo is left empty, so a focus on S1 loses the folder's only row.
    if (withSolo) {
        solo.push_back(bookmarkNode("S1", "Single", "https://s.org/"));
    }
    // The empty folders "a" and "b" are the ones the star and ordering tests star; their ids
    // differ from "A" only by case.
    return safariTree(json::array{folderNode("A", "Aye", std::move(a)),
                                  folderNode("Solo", "Solo", std::move(solo)), folderNode("a", "lower a"),
                                  folderNode("b", "lower b")});
}

class PopoverFocusTest : public PopoverModelTest {
  protected:
    // Every test starts with the full tree, T3 and S1 included; a test can change it later with
    // rewrite.
    PopoverFocusTest() { container.tree(focusTree()); }

    void begin() {
        start();
        // The first visible row after start is the sync root, whose id the tree helper supplies;
        // path() and the crumb expectations compare against it.
        root = model->visibleRowIds().front().str();
    }
    // Lists the navigation destinations in order with the root shown as "R", e.g. R, A, B once B
    // is open.
    std::vector<std::string> path() const {
        std::vector<std::string> ids;
        for (const FolderDestination& destination : *model->navigationDestinations) {
            ids.push_back(destination.id == root ? "R" : destination.id);
        }
        return ids;
    }
    std::string storedPath() { return stored(PopoverViewModel::kNavigationPathFile); }
    // The container is written before refresh so that refresh sees the new tree; without the write
    // the model would refresh from the old data.
    void rewrite(json::array tree) {
        container.tree(std::move(tree));
        writeContainer();
        model->refresh();
    }

    std::string root;
};

TEST_F(PopoverFocusTest, RefreshKeepsTheFocusOnWhatIsStillThere) {
    begin();
    struct Row {
        const char* name;
        const char* folder;
        Focus focus;
        std::function<void()> change;
        Focus expected;
    };
    // Each row opens a folder, sets a focus, applies a change and names the focus expected
    // afterwards: a lost third row falls back to T2, a folder emptied of its only row falls to the
    // bar's "__origin__" item, a failed read sends the focus to search, and a kept row or the gear
    // stays put.
    const Row rows[] = {
        {"third row removed, two left", "A", Focus::list("T3"), [&] { rewrite(focusTree(false)); },
         Focus::list("T2")},
        {"only row removed", "Solo", Focus::list("S1"), [&] { rewrite(focusTree(true, false)); },
         Focus::folderSelectorBar("__origin__")},
        {"row kept", "A", Focus::list("T2"), [&] { rewrite(focusTree(false)); }, Focus::list("T2")},
        {"read failure", "A", Focus::list("T2"),
         [&] {
             // Cache text of "[]" makes the refresh a read failure, which the table expects to
             // move a list focus to the search field.
             container.cacheText("[]");
             writeContainer();
             model->refresh();
         },
         Focus::search()},
        {"gear kept through a read failure", "A", Focus::gear(), [&] { model->refresh(); }, Focus::gear()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The full tree is written back before each row, undoing the previous row's change such as
        // a removed T3 or a broken cache.
        rewrite(focusTree());
        model->applyNavigation(row.folder);
        model->focus = row.focus;
        row.change();
        EXPECT_EQ(*model->focus, row.expected) << model->focus->describe();
    }
}

TEST_F(PopoverFocusTest, RestoreFocusFallsBackStepByStep) {
    begin();
    model->applyNavigation("A");
    // A's visible rows are B, T1, T2 and T3, the list restoreFocus falls back through.
    const auto ids = model->visibleRowIds();
    // A bookmark row offers no star: the row itself.
    model->restoreFocus(Focus::listAction("T1", ListAction::star), ids);
    EXPECT_EQ(*model->focus, Focus::list("T1"));
    // T1 offers a gear, so that focus is kept exactly.
    model->restoreFocus(Focus::listAction("T1", ListAction::gear), ids);
    EXPECT_EQ(*model->focus, Focus::listAction("T1", ListAction::gear));
    // A lost row not in the previous rows: the first row.
    model->restoreFocus(Focus::list("gone"), ids);
    EXPECT_EQ(*model->focus, Focus::list("B"));
    // A lost bar item: the first bar item.
    model->restoreFocus(Focus::folderSelectorBar("gone"), ids);
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__origin__"));
}

// Only "a" is starred, so the home bar is "__home__" followed by the "a" pill.
TEST_F(PopoverFocusTest, UnstarringAFocusedPillMovesTheFocusHome) {
    container.folderMetadata(json::object{{"a", json::object{{"starred", true}}}});
    begin();
    model->focus = Focus::folderSelectorBar("a");
    container.folderMetadata(json::object{{"a", json::object{{"starred", false}}}});
    writeContainer();
    // After the refresh "a" is no longer starred and its pill is gone, so the focus drops to
    // "__home__", the first item of the home bar.
    model->refresh();
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__home__"));
}

TEST_F(PopoverFocusTest, StarredFoldersFollowOrderThenCreationThenId) {
    // Folders with a starredOrder come first by that order (Solo 0 before A 2); the rest follow by
    // dateCreated, and "a" and "b", both created at 7, by id.
    container.folderMetadata(json::object{
        {"A", json::object{{"starred", true}, {"starredOrder", 2}, {"dateCreated", 5}}},
        {"Solo", json::object{{"starred", true}, {"starredOrder", 0}, {"dateCreated", 9}}},
        {"b", json::object{{"starred", true}, {"dateCreated", 7}}},
        {"a", json::object{{"starred", true}, {"dateCreated", 7}}},
    });
    begin();
    std::vector<std::string> ids;
    for (const JoinedFolder& folder : model->sortedStarredFolders()) {
        ids.push_back(folder.id.str());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Solo", "A", "a", "b"}));
    // At the home origin the bar is "__home__" followed by the starred folders in sorted order.
    EXPECT_EQ(model->folderSelectorBarItemIds(),
              (std::vector<std::string>{"__home__", "Solo", "A", "a", "b"}));
    // Inside a folder the bar switches to crumbs, so the starred pills no longer appear.
    model->applyNavigation("A");
    EXPECT_EQ(model->folderSelectorBarItemIds().size(), 5u);  // origin, back, R, A, star
    EXPECT_EQ(model->folderSelectorBarItemIds().front(), "__origin__");
    EXPECT_EQ(model->folderSelectorBarItemIds().back(), "__star__");
}

TEST_F(PopoverFocusTest, ContentStateAndRegions) {
    begin();
    using Kind = EmptyStateScenario::Kind;
    // Text of spaces only still counts as a search, and the empty state keeps that raw text.
    model->searchText = "   ";
    EXPECT_EQ(model->listMode(), ListMode::search());
    EXPECT_TRUE(model->rows().empty());
    EXPECT_EQ(model->contentState(), ContentState::empty({Kind::searchZero, "   "}));
    // With no results the bar and the list have nothing to offer, so only search and gear remain
    // as regions.
    EXPECT_EQ(model->availableRegions(), (std::vector<RegionKind>{RegionKind::search, RegionKind::gear}));
    // While searching, loading and failures do not count.
    model->isLoading = true;
    model->readFailure = ReadFailure::unreadable;
    model->searchText = "one";
    EXPECT_EQ(model->contentState(), ContentState::list());
    model->searchText = "";
    // Once the search text is empty, loading comes before a read failure; with loading off the
    // failure kind decides the empty state.
    EXPECT_EQ(model->contentState(), ContentState::empty({Kind::loading, {}}));
    model->isLoading = false;
    EXPECT_EQ(model->contentState(), ContentState::empty({Kind::readFailed, {}}));
    model->readFailure = ReadFailure::permissionDenied;
    EXPECT_EQ(model->contentState(), ContentState::empty({Kind::permissionDenied, {}}));
    model->readFailure = std::nullopt;
    // With the failure cleared and the tree loaded, all four regions are offered, in Tab order.
    EXPECT_EQ(model->availableRegions(),
              (std::vector<RegionKind>{RegionKind::search, RegionKind::folderSelectorBar, RegionKind::list,
                                       RegionKind::gear}));
    // No root folders and no starred folder give noData.
    model->rootFolders = std::vector<RootFolder>{};
    EXPECT_EQ(model->contentState(), ContentState::empty({Kind::noData, {}}));
    EXPECT_EQ(model->defaultFocus(RegionKind::list), Focus::search());  // an empty region: never a crash
    // Starring "a" yields list content again even though there are no root folders.
    model->toggleStar("a");
    EXPECT_EQ(model->contentState(), ContentState::list());
    // A folder row offers star and gear, a bookmark row only the gear, and an unknown id nothing.
    EXPECT_EQ(model->listActions("a"), (std::vector<ListAction>{ListAction::star, ListAction::gear}));
    EXPECT_EQ(model->listActions("T1"), std::vector<ListAction>{ListAction::gear});
    EXPECT_TRUE(model->listActions("nothing").empty());
}

TEST_F(PopoverFocusTest, UpdateBannerAndReadyVersion) {
    begin();
    int writes = 0;
    // The counter is zeroed after subscribing so that only writes made by the refresh calls below
    // are counted.
    auto counting = model->updateReadyVersion.subscribe([&](const auto&) { ++writes; });
    writes = 0;
    model->refreshUpdateReadyVersion();
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(model->showsUpdateBanner());
    readyVersion = "2.0";
    // Two refreshes that see "2.0" write once: the value is written only when it changes.
    model->refreshUpdateReadyVersion();
    model->refreshUpdateReadyVersion();
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(model->showsUpdateBanner());
    // A dismissal recorded for the ready version hides the banner; a dismissal for any other
    // version does not.
    model->updateBannerDismissedVersion = "2.0";
    EXPECT_FALSE(model->showsUpdateBanner());
    model->updateBannerDismissedVersion = "1.9";
    EXPECT_TRUE(model->showsUpdateBanner());
}

TEST_F(PopoverFocusTest, CrumbsBackAndTheBarsItems) {
    begin();
    model->applyNavigation("B");
    ASSERT_EQ(path(), (std::vector<std::string>{"R", "A", "B"}));
    // Activating the root crumb cuts the path to R, keeps the focus on that crumb and stores a
    // one-entry path.
    model->activateBarItem(root);
    EXPECT_EQ(path(), std::vector<std::string>{"R"});
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar(root));
    EXPECT_EQ(storedPath(), "[\"" + root + "\"]");

    model->applyNavigation("B");
    // The stored file is removed first, so the three-entry file read below shows the last crumb
    // wrote the path again.
    std::filesystem::remove(containerPath() / PopoverViewModel::kNavigationPathFile);
    model->activateBarItem("B");  // the last crumb keeps the path and writes it again
    EXPECT_EQ(path(), (std::vector<std::string>{"R", "A", "B"}));
    EXPECT_EQ(parseJson(storedPath())->as_array().size(), 3u);

    model->focus = Focus::folderSelectorBar("__back__");
    // Activating "__back__" climbs to R, A and keeps the focus on the back item.
    model->activateBarItem("__back__");
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__back__"));
    model->focus = Focus::list("B");
    // From R, A, navigateBack leaves R and the focus goes to the root crumb; a second one empties
    // the path and the focus goes to "__home__".
    model->navigateBack();
    model->focusAfterNavigation();
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar(root));
    model->navigateBack();
    model->focusAfterNavigation();
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__home__"));
    EXPECT_EQ(storedPath(), "[]");

    model->applyNavigation("B");
    // An id that is no crumb leaves the three-entry path as it was.
    model->activateBarItem("not a crumb");
    EXPECT_EQ(path().size(), 3u);
    // A count of 7 against a three-entry path empties the path and stores "[]".
    model->truncateNavigation(7);
    EXPECT_TRUE(path().empty());
    EXPECT_EQ(storedPath(), "[]");
}

TEST_F(PopoverFocusTest, OriginPillsHomeAndTheStarOfTheShownFolder) {
    container.folderMetadata(json::object{{"a", json::object{{"starred", true}}}});
    begin();
    model->focus = Focus::folderSelectorBar("a");
    // Activating a starred pill returns false, makes "a" the starred origin, keeps the focus on
    // the pill and stores "a" as the selected folder.
    EXPECT_FALSE(model->activateBarItem("a"));
    EXPECT_EQ(model->listMode(), ListMode::starred("a"));
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("a"));
    EXPECT_EQ(stored(PopoverViewModel::kSelectedFolderFile), "\"a\"");

    // Open a folder below the starred origin, then unstar the origin.
    auto pathWithin = *model->navigationDestinations;
    // A destination is pushed straight onto the path to stand for a folder opened below the
    // starred origin.
    pathWithin.push_back(FolderDestination{"A"});
    model->navigationDestinations = pathWithin;
    model->toggleStar("a");
    // With "a" no longer starred, "__origin__" clears the path and moves the focus to "__home__".
    model->activateBarItem("__origin__");
    EXPECT_TRUE(path().empty());
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__home__"));

    model->applyNavigation("B");
    // "__star__" stars B, the folder shown, and leaves "a" unstarred.
    model->activateBarItem("__star__");
    EXPECT_TRUE(model->folderById->find("B")->starred);
    EXPECT_FALSE(model->folderById->find("a")->starred);

    model->activateBarItem("__home__");
    EXPECT_TRUE(path().empty());
    EXPECT_EQ(model->listMode(), ListMode::home());
}

TEST_F(PopoverFocusTest, FocusFromTheViewIsTakenOnlyWhenItMovesToWhatTheModelOffers) {
    // A starred folder whose id the view may spell decomposed.
    const std::string composed = "Caf\u00E9";
    const std::string decomposed = "Cafe\u0301";
    container
        .tree(safariTree(json::array{
            folderNode(composed, "Cafe", json::array{bookmarkNode("k1", "K", "https://k.org/")})}))
        .folderMetadata(json::object{{composed, json::object{{"starred", true}}}});
    begin();
    model->applyNavigation(composed);
    model->focus = Focus::list("k1");
    // The home pill empties the path while the focus stays on k1, a row home mode does not show;
    // the bar lists only "__home__" and the starred folder.
    model->activateBarItem("__home__");
    ASSERT_EQ(model->folderSelectorBarItemIds(), (std::vector<std::string>{"__home__", composed}));
    int writes = 0;
    // Every write to the focus is counted, so each row can check whether syncFocus wrote at all.
    auto counting = model->focus.subscribe([&](const FocusRegion&) { ++writes; });
    struct Row {
        const char* name;
        FocusTarget target;
        int writes;
        Focus focus;
    };
    // A target is taken only when the model offers it and it differs from the current focus; a
    // list target carries no row and is never taken, and a bar id the bar does not list is
    // refused.
    const Row rows[] = {
        {"the list carries no row", FocusTarget::list(), 0, Focus::list("k1")},
        {"a bar item the bar does not list", FocusTarget::bar("gone"), 0, Focus::list("k1")},
        {"the search field", FocusTarget::search(), 1, Focus::search()},
        {"the search field again", FocusTarget::search(), 0, Focus::search()},
        {"the gear", FocusTarget::gear(), 1, Focus::gear()},
        {"the gear again", FocusTarget::gear(), 0, Focus::gear()},
        {"a listed item spelled decomposed", FocusTarget::bar(decomposed), 1,
         Focus::folderSelectorBar(composed)},
        {"the same item spelled composed", FocusTarget::bar(composed), 0, Focus::folderSelectorBar(composed)},
        {"the home pill", FocusTarget::bar("__home__"), 1, Focus::folderSelectorBar("__home__")},
        {"the list again", FocusTarget::list(), 0, Focus::folderSelectorBar("__home__")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writes = 0;
        model->syncFocus(row.target);
        EXPECT_EQ(writes, row.writes);
        EXPECT_EQ(*model->focus, row.focus) << model->focus->describe();
    }
    // The bar's own spelling is kept, whichever the view reported.
    model->syncFocus(FocusTarget::bar(decomposed));
    // The decomposed spelling matches the listed item, and the focus keeps the bar's composed id.
    EXPECT_EQ(model->focus->itemId(), composed);
}

TEST_F(PopoverFocusTest, OpeningAFolderWhileLoading) {
    struct Row {
        const char* name;
        bool firstLoadFails;
        std::vector<std::string> path;
    };
    // In one row the load succeeds and the second navigate wins; in the other the load fails and
    // the pending navigation is dropped.
    const Row rows[] = {{"second request wins", false, {"R", "A", "B"}}, {"failed load drops it", true, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.firstLoadFails) {
            container.cacheText("[]");
        }
        writeContainer();
        // A fresh model per row; the tree arrives only once queue.runPending runs, so both
        // navigate calls are made while loading.
        model = PopoverViewModel::create(dependencies());
        model->navigate("Solo");
        model->focus = Focus::gear();
        model->navigate("B");
        // Until loading ends the focus sits on the search field, replacing the gear set above.
        EXPECT_EQ(*model->focus, Focus::search());
        queue.runPending();
        if (!row.firstLoadFails) {
            // The root id is known only after the load, so it is recorded here before path() is
            // checked.
            root = model->rootFolders->front().id.str();
            EXPECT_EQ(*model->focus, Focus::list("C"));
        }
        EXPECT_EQ(path(), row.path);
        // A later refresh with a good tree keeps the path as the load left it, including an empty
        // one in the failed row.
        container.tree(focusTree());
        writeContainer();
        model->refresh();
        EXPECT_EQ(path(), row.path);
    }
}

}  // namespace
}  // namespace quorvane::testing
