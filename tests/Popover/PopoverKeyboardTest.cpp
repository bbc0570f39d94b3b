/*
 * Tests the popover view model's keyboard handling: Tab and arrow keys, page keys, Home and End,
 * Return, Escape and Delete, and the calls they make to open URLs and the options flow. The
 * fixture starts the model with a RecordingOptions for the options flow and a recorder for
 * openURL, then KeyTrace feeds a string of keys and reports either each resulting focus or a full
 * line per key. A line gives the key, whether it was handled, the focus, the list mode, the path
 * with the root as "R", and a closes count. at() opens a folder in keysTree and sets the focus.
 * Table tests reuse one model, so each row resets the navigation and bar memory it depends on.
 */
#include "Popover/KeyTrace.hpp"
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

// Records what the popover asks of the options flow.
class RecordingOptions : public ExtensionOptionsOpening {
  public:
    // An empty id and the home pill's id give no folder hash; any other id becomes "folder=<id>",
    // e.g. "folder=F2".
    std::optional<std::string> folderHash(const std::string& folderId) const override {
        if (folderId.empty() || folderId == kHomeItemId) {
            return std::nullopt;
        }
        return "folder=" + folderId;
    }
    // Builds e.g. "highlight=B1&folder=F1", or "highlight=B2&none" when the bookmark has no
    // folder.
    std::string bookmarkHash(const std::string& bookmarkId,
                             const std::optional<std::string>& folderId) const override {
        return "highlight=" + bookmarkId + (folderId ? "&folder=" + *folderId : std::string("&none"));
    }
    // Records each hash and keeps its completion without running it, so a test decides when the
    // options flow finishes.
    void open(const std::string& hash, std::function<void()> completion) override {
        opened.push_back(hash);
        completions.push_back(std::move(completion));
    }

    std::vector<std::string> opened;
    // Completions are stored in call order, matching opened; running one is what closes the
    // popover in the gear test.
    std::vector<std::function<void()>> completions;
};

// R (the sync root) > F1 "Work" > {B1, F2 "Sub" > {F3 "Deep" > {B4}, B3}, B2}, F5 "Home",
// F6 "Many" > twelve bookmarks M0..M11.
json::array keysTree() {
    // Twelve bookmarks let a page move of ten rows clamp at both ends, e.g. PageUp from M11 lands
    // on M1.
    json::array many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(bookmarkNode(fmt::format("M{}", i), fmt::format("Many {}", i),
                                    fmt::format("https://many.org/{}", i)));
    }
    // F5 is empty, and B2's URL "example.com" has no scheme, which the Return tests rely on.
    return safariTree(json::array{
        folderNode(
            "F1", "Work",
            json::array{
                bookmarkNode("B1", "Alpha", "https://example.com/x"),
                folderNode("F2", "Sub",
                           json::array{folderNode("F3", "Deep",
                                                  json::array{bookmarkNode("B4", "Delta", "https://d.org/")}),
                                       bookmarkNode("B3", "Gamma", "https://g.org/")}),
                bookmarkNode("B2", "Beta", "example.com")}),
        folderNode("F5", "Home"), folderNode("F6", "Many", std::move(many))});
}

class PopoverKeysTest : public PopoverModelTest {
  protected:
    PopoverKeysTest() { container.tree(keysTree()); }

    // Swaps in the recording options and URL recorder before start, then records the sync root
    // from the first visible row.
    PopoverViewModel& startWithOptions() {
        auto given = dependencies();
        given.extensionOptions = options;
        given.openURL = [this](const std::string& url) { opened.push_back(url); };
        start(std::move(given));
        root = model->visibleRowIds().front().str();
        return *model;
    }
    // Each call builds a KeyTrace on the current model with the recorded root, which the traces
    // show as "R".
    KeyTrace trace() { return KeyTrace(*model, root); }
    // Opens the folder with its ancestry and sets the focus.
    void at(const char* folder, FocusRegion focus) {
        // For F2 this gives the path R, F1, F2 that the trace lines show.
        model->applyNavigation(folder);
        model->focus = std::move(focus);
    }

    std::shared_ptr<RecordingOptions> options = std::make_shared<RecordingOptions>();
    std::vector<std::string> opened;
    std::string root;
};

using Focus = FocusRegion;

// At home Tab runs search, bar, list, gear and back to search; Shift+Tab runs the same cycle the
// other way.
TEST_F(PopoverKeysTest, TabCyclesTheRegionsBothWays) {
    startWithOptions();
    EXPECT_EQ(
        trace().focuses("Tab Tab Tab Tab"),
        (std::vector<std::string>{R"(folderSelectorBar("__home__"))", R"(list("R"))", "gear", "search"}));
    EXPECT_EQ(
        trace().focuses("Shift+Tab Shift+Tab Shift+Tab Shift+Tab"),
        (std::vector<std::string>{"gear", R"(list("R"))", R"(folderSelectorBar("__home__"))", "search"}));
    // A row action counts as the list.
    model->focus = Focus::listAction(root, ListAction::gear);
    EXPECT_EQ(trace().focuses("Tab"), std::vector<std::string>{"gear"});
    model->focus = Focus::listAction(root, ListAction::star);
    EXPECT_EQ(trace().focuses("Shift+Tab"), std::vector<std::string>{R"(folderSelectorBar("__home__"))"});
    // A focus in no region: Tab starts at the search field, Shift-Tab at the gear.
    model->focus = Focus::list("gone");
    // Search text "zzz" matches nothing, so the list is empty while the stale focus on "gone" is
    // in no region.
    model->searchText = "zzz";
    EXPECT_EQ(trace().focuses("Tab"), std::vector<std::string>{"search"});
    model->focus = Focus::list("gone");
    EXPECT_EQ(trace().focuses("Shift+Tab"), std::vector<std::string>{"gear"});
    // While searching the bar is empty: Shift-Tab from a row action goes to the field.
    model->searchText = "alpha";
    model->focus = Focus::listAction("B1", ListAction::gear);
    EXPECT_EQ(trace().focuses("Shift+Tab"), std::vector<std::string>{"search"});
}

TEST_F(PopoverKeysTest, WhileSearchingTabSkipsTheBar) {
    startWithOptions();
    struct Row {
        const char* query;
        std::vector<std::string> focuses;
    };
    // Searching hides the bar, so Tab skips it: search, list, gear, search with results, or
    // search, gear, search without; spaces alone also count as searching.
    const Row rows[] = {
        {"alpha", {R"(list("B1"))", "gear", "search"}},
        {"nothing matches", {"gear", "search"}},
        {"   ", {"gear", "search"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        model->searchText = row.query;
        model->focus = Focus::search();
        // Rows with a result take three Tabs and the others two, so each trace ends back on the
        // search field.
        EXPECT_EQ(trace().focuses(row.focuses.size() == 3 ? "Tab Tab Tab" : "Tab Tab"), row.focuses);
        EXPECT_EQ(model->folderSelectorBarItemIds(), std::vector<std::string>{});
    }
    // Down from the field goes to the first result, Up from it back.
    model->searchText = "alpha";
    model->focus = Focus::search();
    EXPECT_EQ(trace().focuses("Down Up Up"), (std::vector<std::string>{R"(list("B1"))", "search", "search"}));
    // With no bar and no rows Down has nowhere to go.
    model->searchText = "nothing matches";
    // Down is still reported as handled but the focus stays on search; the path is empty in search
    // mode.
    EXPECT_EQ(trace().run("Down"), std::vector<std::string>{R"(Down handled search search [] closes=0)"});
}

TEST_F(PopoverKeysTest, ArrowsPagesAndEnds) {
    startWithOptions();
    struct Row {
        const char* name;
        const char* folder;
        Focus start;
        const char* keys;
        std::vector<std::string> focuses;
    };
    // In F1 the bar is "__origin__", "__back__", R, F1, "__star__" and the rows B1, F2, B2; in F2
    // the bar gains F2. Keys stop at the ends of the bar and the rows, Right and Left walk a row's
    // actions, page keys move ten rows and clamp, e.g. M2 PageDown gives M11, and Home and End act
    // only on rows.
    const Row rows[] = {
        {"up from a bar item", "F1", Focus::folderSelectorBar("__back__"), "Up", {"search"}},
        {"down from search to the first bar item",
         "F1",
         Focus::search(),
         "Down",
         {R"(folderSelectorBar("__origin__"))"}},
        {"bar to the first row", "F1", Focus::folderSelectorBar("F1"), "Down", {R"(list("B1"))"}},
        {"rows go down and stop",
         "F1",
         Focus::list("B1"),
         "Down Down Down",
         {R"(list("F2"))", R"(list("B2"))", R"(list("B2"))"}},
        {"star of the second row goes up to the first",
         "F1",
         Focus::listAction("F2", ListAction::star),
         "Up",
         {R"(list("B1"))"}},
        {"gear of the last row goes down to itself",
         "F1",
         Focus::listAction("B2", ListAction::gear),
         "Down",
         {R"(list("B2"))"}},
        {"first row up to the first bar item",
         "F1",
         Focus::list("B1"),
         "Up",
         {R"(folderSelectorBar("__origin__"))"}},
        {"right steps across the bar and stops",
         "F2",
         Focus::folderSelectorBar("F2"),
         "Right Right",
         {R"(folderSelectorBar("__star__"))", R"(folderSelectorBar("__star__"))"}},
        {"left stops at the first item",
         "F2",
         Focus::folderSelectorBar("__back__"),
         "Left Left",
         {R"(folderSelectorBar("__origin__"))", R"(folderSelectorBar("__origin__"))"}},
        {"a folder row: star, gear, stop, and back",
         "F1",
         Focus::list("F2"),
         "Right Right Right Left Left",
         {R"(listAction("F2", star))", R"(listAction("F2", gear))", R"(listAction("F2", gear))",
          R"(listAction("F2", star))", R"(list("F2"))"}},
        {"a bookmark row: gear only",
         "F1",
         Focus::list("B1"),
         "Right Right Left",
         {R"(listAction("B1", gear))", R"(listAction("B1", gear))", R"(list("B1"))"}},
        {"page moves clamp",
         "F6",
         Focus::list("M2"),
         "PageDown PageUp PageUp",
         {R"(list("M11"))", R"(list("M1"))", R"(list("M0"))"}},
        {"page up from the third", "F6", Focus::list("M2"), "PageUp", {R"(list("M0"))"}},
        {"page up from the twelfth", "F6", Focus::list("M11"), "PageUp", {R"(list("M1"))"}},
        {"home and end on rows",
         "F6",
         Focus::list("M4"),
         "End Home Ctrl+Down Ctrl+Up",
         {R"(list("M11"))", R"(list("M0"))", R"(list("M11"))", R"(list("M0"))"}},
        {"home in search does nothing", "F6", Focus::search(), "Home End", {"search", "search"}},
        {"home on a row action does nothing",
         "F6",
         Focus::listAction("M3", ListAction::gear),
         "Home",
         {R"(listAction("M3", gear))"}},
        {"down on gear and up on search change nothing", "F6", Focus::gear(), "Down", {"gear"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // at() reopens the folder for each row, so one row's navigation cannot leak into the next.
        at(row.folder, row.start);
        EXPECT_EQ(trace().focuses(row.keys), row.focuses);
    }
}

TEST_F(PopoverKeysTest, TheBarRemembersTheItemLastReachedByMode) {
    // F5 and F6 are starred in that order, so the home bar is "__home__", F5, F6.
    container.folderMetadata(json::object{{"F5", json::object{{"starred", true}, {"starredOrder", 0}}},
                                          {"F6", json::object{{"starred", true}, {"starredOrder", 1}}}});
    startWithOptions();
    model->focus = Focus::folderSelectorBar("__home__");
    // Up from the list returns to F6, the bar item last reached, not the first one; Down from
    // search returns there too.
    EXPECT_EQ(
        trace().focuses("Right Right Down Up Up Down"),
        (std::vector<std::string>{R"(folderSelectorBar("F5"))", R"(folderSelectorBar("F6"))", R"(list("R"))",
                                  R"(folderSelectorBar("F6"))", "search", R"(folderSelectorBar("F6"))"}));
    // The memory is keyed by bar mode, and at the home origin that key is "root".
    EXPECT_EQ(model->lastBarItemByMode, (std::map<std::string, std::string>{{"root", "F6"}}));
    // The other bar mode has its own memory, still empty.
    at("F1", Focus::list("B1"));
    // The crumb bar inside F1 has no entry yet, so Up from the first row goes to its first item,
    // "__origin__".
    EXPECT_EQ(trace().focuses("Up"), std::vector<std::string>{R"(folderSelectorBar("__origin__"))"});
    // A remembered item the bar no longer lists: the first item.
    model->activateBarItem("__home__");
    model->focus = Focus::list(root);
    // Unstarring F6 drops its pill, so the remembered F6 is no longer listed and Up falls back to
    // "__home__".
    model->toggleStar("F6");
    EXPECT_EQ(trace().focuses("Up"), std::vector<std::string>{R"(folderSelectorBar("__home__"))"});
}

TEST_F(PopoverKeysTest, FocusIsWrittenOnlyWhenItMoves) {
    startWithOptions();
    struct Row {
        const char* name;
        Focus start;
        const char* key;
        int writes;
        std::string focus;
    };
    // Keys that leave the focus where it is write nothing; the one row that moves the focus, from
    // F2's star up to B1, counts two writes.
    const Row rows[] = {
        {"down on the last row", Focus::list("B2"), "Down", 0, R"(list("B2"))"},
        {"up on search", Focus::search(), "Up", 0, "search"},
        {"down on gear", Focus::gear(), "Down", 0, "gear"},
        {"up on the second row's star", Focus::listAction("F2", ListAction::star), "Up", 2, R"(list("B1"))"},
        {"left on a row", Focus::list("B1"), "Left", 0, R"(list("B1"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        at("F1", row.start);
        int writes = 0;
        // The counter is zeroed after subscribing so that only writes made by the key are counted.
        auto counting = model->focus.subscribe([&](const FocusRegion&) { ++writes; });
        writes = 0;
        trace().focuses(row.key);
        EXPECT_EQ(writes, row.writes);
        EXPECT_EQ(model->focus->describe(), row.focus);
    }
}

TEST_F(PopoverKeysTest, KeyTable) {
    startWithOptions();
    struct Row {
        const char* name;
        const char* folder;  // nothing: the home origin
        Focus start;
        const char* key;
        std::string line;
    };
    // Each row gives the single trace line expected after one key: handled or ignored, the focus,
    // the list mode, the path and closes. Ctrl+Shift+Tab acts as Shift+Tab, Ctrl+Shift+Up as
    // Ctrl+Up and Alt+Down as Down. Ctrl+Left and Delete on a row inside a folder climb to the
    // parent and focus its crumb, but at the top level Delete is ignored while Ctrl+Left is
    // reported handled. Return on an empty folder opens it and moves the focus to search; Escape
    // closes only at the origin.
    const Row rows[] = {
        {"tab", "F2", Focus::search(), "Tab",
         R"(Tab handled folderSelectorBar("__origin__") folder("F2") [R F1 F2] closes=0)"},
        {"shift-tab", "F2", Focus::list("F3"), "Shift+Tab",
         R"(Shift+Tab handled folderSelectorBar("__origin__") folder("F2") [R F1 F2] closes=0)"},
        {"shift-ctrl-tab is shift-tab", "F1", Focus::search(), "Ctrl+Shift+Tab",
         R"(Ctrl+Shift+Tab handled gear folder("F1") [R F1] closes=0)"},
        {"up", "F2", Focus::list("B3"), "Up", R"(Up handled list("F3") folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-up", "F6", Focus::list("M5"), "Ctrl+Up",
         R"(Ctrl+Up handled list("M0") folder("F6") [R F6] closes=0)"},
        {"ctrl-shift-up is ctrl-up", "F6", Focus::list("M5"), "Ctrl+Shift+Up",
         R"(Ctrl+Shift+Up handled list("M0") folder("F6") [R F6] closes=0)"},
        {"down", "F2", Focus::list("F3"), "Down",
         R"(Down handled list("B3") folder("F2") [R F1 F2] closes=0)"},
        {"alt-down is down", "F2", Focus::list("F3"), "Alt+Down",
         R"(Alt+Down handled list("B3") folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-down", "F6", Focus::list("M5"), "Ctrl+Down",
         R"(Ctrl+Down handled list("M11") folder("F6") [R F6] closes=0)"},
        {"ctrl-left in search", "F2", Focus::search(), "Ctrl+Left",
         R"(Ctrl+Left handled search folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-left on a row inside a folder", "F2", Focus::list("F3"), "Ctrl+Left",
         R"(Ctrl+Left handled folderSelectorBar("F1") folder("F1") [R F1] closes=0)"},
        {"ctrl-left at the top level", nullptr, Focus::list("R"), "Ctrl+Left",
         R"(Ctrl+Left handled list("R") home [] closes=0)"},
        {"left on a bar item", "F2", Focus::folderSelectorBar("F1"), "Left",
         R"(Left handled folderSelectorBar("R") folder("F2") [R F1 F2] closes=0)"},
        {"left on the first bar item", nullptr, Focus::folderSelectorBar("__home__"), "Left",
         R"(Left handled folderSelectorBar("__home__") home [] closes=0)"},
        {"left on a row action", "F2", Focus::listAction("F3", ListAction::star), "Left",
         R"(Left handled list("F3") folder("F2") [R F1 F2] closes=0)"},
        {"left on a row", "F2", Focus::list("F3"), "Left",
         R"(Left ignored list("F3") folder("F2") [R F1 F2] closes=0)"},
        {"left in search", "F2", Focus::search(), "Left",
         R"(Left ignored search folder("F2") [R F1 F2] closes=0)"},
        {"left on the gear", "F2", Focus::gear(), "Left",
         R"(Left ignored gear folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-right", "F2", Focus::list("F3"), "Ctrl+Right",
         R"(Ctrl+Right ignored list("F3") folder("F2") [R F1 F2] closes=0)"},
        {"right on a bar item", "F2", Focus::folderSelectorBar("F1"), "Right",
         R"(Right handled folderSelectorBar("F2") folder("F2") [R F1 F2] closes=0)"},
        {"right on a row", "F2", Focus::list("F3"), "Right",
         R"(Right handled listAction("F3", star) folder("F2") [R F1 F2] closes=0)"},
        {"right on a row action", "F2", Focus::listAction("F3", ListAction::star), "Right",
         R"(Right handled listAction("F3", gear) folder("F2") [R F1 F2] closes=0)"},
        {"right in search", "F2", Focus::search(), "Right",
         R"(Right ignored search folder("F2") [R F1 F2] closes=0)"},
        {"right on the gear", "F2", Focus::gear(), "Right",
         R"(Right ignored gear folder("F2") [R F1 F2] closes=0)"},
        {"return on gear", "F2", Focus::gear(), "Return",
         R"(Return ignored gear folder("F2") [R F1 F2] closes=0)"},
        {"return on a bookmark row", "F2", Focus::list("B3"), "Return",
         R"(Return handled list("B3") folder("F2") [R F1 F2] closes=2)"},
        {"return on a folder row", "F1", Focus::list("F2"), "Return",
         R"(Return handled list("F3") folder("F2") [R F1 F2] closes=0)"},
        {"return on a folder row at home", nullptr, Focus::list("R"), "Return",
         R"(Return handled list("F1") folder("R") [R] closes=0)"},
        {"return on an empty folder", "R", Focus::list("F5"), "Return",
         R"(Return handled search folder("F5") [R F5] closes=0)"},
        {"escape at the origin", nullptr, Focus::list("R"), "Escape",
         R"(Escape handled list("R") home [] closes=1)"},
        {"escape three deep", "F3", Focus::list("B4"), "Escape",
         R"(Escape handled list("R") home [] closes=0)"},
        {"home in search", "F2", Focus::search(), "Home",
         R"(Home handled search folder("F2") [R F1 F2] closes=0)"},
        {"home on a row", "F6", Focus::list("M5"), "Home",
         R"(Home handled list("M0") folder("F6") [R F6] closes=0)"},
        {"end on a row", "F6", Focus::list("M5"), "End",
         R"(End handled list("M11") folder("F6") [R F6] closes=0)"},
        {"end in search", "F6", Focus::search(), "End", R"(End handled search folder("F6") [R F6] closes=0)"},
        {"page up", "F6", Focus::list("M11"), "PageUp",
         R"(PageUp handled list("M1") folder("F6") [R F6] closes=0)"},
        {"page down with fewer than ten rows below", "F6", Focus::list("M5"), "PageDown",
         R"(PageDown handled list("M11") folder("F6") [R F6] closes=0)"},
        {"f alone", "F2", Focus::gear(), "f", R"(f ignored gear folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-f in search", "F2", Focus::search(), "Ctrl+f",
         R"(Ctrl+f handled search folder("F2") [R F1 F2] closes=0)"},
        {"ctrl-f on gear", "F2", Focus::gear(), "Ctrl+f",
         R"(Ctrl+f handled search folder("F2") [R F1 F2] closes=0)"},
        {"delete in search", "F2", Focus::search(), "Delete",
         R"(Delete ignored search folder("F2") [R F1 F2] closes=0)"},
        {"delete at the top level", nullptr, Focus::list("R"), "Delete",
         R"(Delete ignored list("R") home [] closes=0)"},
        {"delete on a row inside a folder", "F2", Focus::list("F3"), "Delete",
         R"(Delete handled folderSelectorBar("F1") folder("F1") [R F1] closes=0)"},
        {"delete on the back pill keeps it", "F2", Focus::folderSelectorBar("__back__"), "Delete",
         R"(Delete handled folderSelectorBar("__back__") folder("F1") [R F1] closes=0)"},
        {"another character", "F2", Focus::list("F3"), "x",
         R"(x ignored list("F3") folder("F2") [R F1 F2] closes=0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // "R" stands for the sync root, as in the trace.
        Focus start = row.start;
        // Rows write the sync root as "R" because its id is known only after start; it is swapped
        // for the recorded id in a list or bar focus.
        if (start == Focus::list("R")) {
            start = Focus::list(root);
        } else if (start == Focus::folderSelectorBar("R")) {
            start = Focus::folderSelectorBar(root);
        }
        // Clearing the bar memory keeps a previous row's last bar item from steering where this
        // row's key lands.
        model->lastBarItemByMode.clear();
        if (row.folder) {
            // A folder of "R" opens the sync root itself, so F5 appears as one of its rows.
            at(std::string_view(row.folder) == "R" ? root.c_str() : row.folder, start);
        } else {
            // Rows with no folder start at the home origin, which the home pill sets with an empty
            // path.
            model->activateBarItem("__home__");
            model->focus = start;
        }
        EXPECT_EQ(trace().run(row.key), std::vector<std::string>{row.line});
    }
    // Across all rows only Return on B3 opened a URL.
    EXPECT_EQ(opened, std::vector<std::string>{"https://g.org/"});
}

TEST_F(PopoverKeysTest, ReturnOnAFolderRowPushesAndStoresThePath) {
    startWithOptions();
    model->focus = Focus::list(root);
    // Return on the root row opens it and focuses F1; Down clamps at F6, and Return on F6 pushes
    // it and focuses M0.
    EXPECT_EQ(trace().run("Return Down Down Down Return"),
              (std::vector<std::string>{R"(Return handled list("F1") folder("R") [R] closes=0)",
                                        R"(Down handled list("F5") folder("R") [R] closes=0)",
                                        R"(Down handled list("F6") folder("R") [R] closes=0)",
                                        R"(Down handled list("F6") folder("R") [R] closes=0)",
                                        R"(Return handled list("M0") folder("F6") [R F6] closes=0)"}));
    // The stored path holds the root id and F6, matching the path in the last trace line.
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[\"" + root + "\",\"F6\"]");
}

// The bar's items by keys: origin pills, crumbs, back, origin and star.
TEST_F(PopoverKeysTest, BarItemsByKeys) {
    // F1 and F6 are starred in that order, so the home bar is "__home__", F1, F6.
    container.folderMetadata(json::object{{"F1", json::object{{"starred", true}, {"starredOrder", 0}}},
                                          {"F6", json::object{{"starred", true}, {"starredOrder", 1}}}});
    startWithOptions();
    KeyTrace keys = trace();
    const std::string path = PopoverViewModel::kNavigationPathFile;
    const std::string origin = PopoverViewModel::kSelectedFolderFile;

    // A starred pill becomes the origin without the focus leaving it; so does the home pill.
    model->focus = Focus::folderSelectorBar("__home__");
    // Return on the F6 pill makes starred("F6") the mode, and Return on the home pill switches
    // back to home mode.
    EXPECT_EQ(
        keys.run("Right Right Return Left Left Return"),
        (std::vector<std::string>{R"(Right handled folderSelectorBar("F1") home [] closes=0)",
                                  R"(Right handled folderSelectorBar("F6") home [] closes=0)",
                                  R"(Return handled folderSelectorBar("F6") starred("F6") [] closes=0)",
                                  R"(Left handled folderSelectorBar("F1") starred("F6") [] closes=0)",
                                  R"(Left handled folderSelectorBar("__home__") starred("F6") [] closes=0)",
                                  R"(Return handled folderSelectorBar("__home__") home [] closes=0)"}));
    // The home pill's id is stored as the selected folder.
    EXPECT_EQ(stored(origin.c_str()), "\"__home__\"");

    // Three entries: the first crumb leaves one and keeps the focus on it; the
    // last crumb keeps all three and writes them again.
    at("F2", Focus::folderSelectorBar(root));
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{R"(Return handled folderSelectorBar("R") folder("R") [R] closes=0)"});
    EXPECT_EQ(stored(path.c_str()), "[\"" + root + "\"]");
    at("F2", Focus::folderSelectorBar("F2"));
    // Removing the stored file makes it visible that Return on the last crumb writes all three
    // entries again.
    std::filesystem::remove(containerPath() / path);
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{
                  R"(Return handled folderSelectorBar("F2") folder("F2") [R F1 F2] closes=0)"});
    EXPECT_EQ(parseJson(stored(path.c_str()))->as_array().size(), 3u);

    // Back with the focus on "__back__" stays there and climbs each time; from
    // a path of one entry it returns to the origin and its pill.
    model->focus = Focus::folderSelectorBar("__back__");
    EXPECT_EQ(keys.run("Return Return Return"),
              (std::vector<std::string>{
                  R"(Return handled folderSelectorBar("__back__") folder("F1") [R F1] closes=0)",
                  R"(Return handled folderSelectorBar("__back__") folder("R") [R] closes=0)",
                  R"(Return handled folderSelectorBar("__home__") home [] closes=0)"}));
    // Climbing past the first entry empties the stored path.
    EXPECT_EQ(stored(path.c_str()), "[]");

    // A starred origin, a folder opened below it, "__star__" stars the folder
    // shown; the origin unstarred meanwhile, "__origin__" goes to "__home__".
    model->focus = Focus::folderSelectorBar("F1");
    // With F1 as the starred origin its rows are B1, F2, B2; Return on F2 gives the path F2 alone,
    // starting below the origin rather than at R.
    EXPECT_EQ(keys.run("Return Down Down Return"),
              (std::vector<std::string>{R"(Return handled folderSelectorBar("F1") starred("F1") [] closes=0)",
                                        R"(Down handled list("B1") starred("F1") [] closes=0)",
                                        R"(Down handled list("F2") starred("F1") [] closes=0)",
                                        R"(Return handled list("F3") folder("F2") [F2] closes=0)"}));
    model->focus = Focus::folderSelectorBar("__star__");
    // "__star__" stars F2, the folder shown, and F1 stays starred.
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{
                  R"(Return handled folderSelectorBar("__star__") folder("F2") [F2] closes=0)"});
    EXPECT_TRUE(model->folderById->find("F2")->starred);
    EXPECT_TRUE(model->folderById->find("F1")->starred);
    // After F1 is unstarred, "__origin__" moves the focus to "__home__" and empties the path,
    // while the trace still shows the mode starred("F1").
    model->toggleStar("F1");
    model->focus = Focus::folderSelectorBar("__origin__");
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{
                  R"(Return handled folderSelectorBar("__home__") starred("F1") [] closes=0)"});
    EXPECT_EQ(stored(path.c_str()), "[]");
}

TEST_F(PopoverKeysTest, EscapeClearsTheSearchThenLeavesTheFolderThenCloses) {
    startWithOptions();
    at("F3", Focus::list("B4"));
    model->searchText = "delta";
    // The first Escape clears the search and focuses the field with the path kept, the second
    // leaves for the home origin with the root row focused, and only the third, at the origin, is
    // counted as a close.
    EXPECT_EQ(trace().run("Escape Escape Escape"),
              (std::vector<std::string>{R"(Escape handled search folder("F3") [R F1 F2 F3] closes=0)",
                                        R"(Escape handled list("R") home [] closes=0)",
                                        R"(Escape handled list("R") home [] closes=1)"}));
    EXPECT_EQ(stored(PopoverViewModel::kNavigationPathFile), "[]");
}

TEST_F(PopoverKeysTest, ReturnOpensOnlyUrlsAnOpenerCanTake) {
    startWithOptions();
    at("F1", Focus::list("B1"));
    // B1's URL has a scheme, so Return opens it and the line reports two closes.
    EXPECT_EQ(trace().run("Return"),
              std::vector<std::string>{R"(Return handled list("B1") folder("F1") [R F1] closes=2)"});
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/x"});
    opened.clear();
    // "example.com" has no scheme: nothing opens and the popover stays.
    model->focus = Focus::list("B2");
    EXPECT_EQ(trace().run("Return"),
              std::vector<std::string>{R"(Return handled list("B2") folder("F1") [R F1] closes=0)"});
    // B2 still has the focus; activating it again returns false and opens nothing, as does a row
    // id that does not exist.
    EXPECT_FALSE(model->activateFocusedItem());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(model->activateRow("no-such-row"));
}

TEST_F(PopoverKeysTest, ReturnInTheSearchFieldActivatesAnOnlyResult) {
    startWithOptions();
    KeyTrace keys = trace();
    model->searchText = "gamma";
    // A single bookmark result opens its URL straight from the search field.
    EXPECT_EQ(keys.run("Return"), std::vector<std::string>{R"(Return handled search search [] closes=2)"});
    EXPECT_EQ(opened, std::vector<std::string>{"https://g.org/"});
    model->searchText = "deep";
    // A single folder result opens F3 with its ancestry, clears the search and focuses its first
    // row B4.
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{R"(Return handled list("B4") folder("F3") [R F1 F2 F3] closes=2)"});
    EXPECT_EQ(*model->searchText, "");
    model->searchText = "a";  // several results
    model->focus = Focus::search();
    // With several results the focus stays in the field and the path from the folder opened before
    // is unchanged.
    EXPECT_EQ(keys.run("Return"),
              std::vector<std::string>{R"(Return handled search search [R F1 F2 F3] closes=2)"});
}

TEST_F(PopoverKeysTest, RowGearsGoThroughTheOptionsFlow) {
    startWithOptions();
    int closes = 0;
    model->closePopover = [&] { ++closes; };
    // A folder gear opens "folder=F2"; a bookmark gear names the bookmark and its folder, e.g.
    // "highlight=B1&folder=F1".
    at("F1", Focus::listAction("F2", ListAction::gear));
    EXPECT_FALSE(model->activateFocusedItem());
    model->focus = Focus::listAction("B1", ListAction::gear);
    EXPECT_FALSE(model->activateFocusedItem());
    // A copy of B2 with no folders replaces it in the lookup, so its gear's hash ends in "&none".
    JoinedBookmark loose = *model->bookmarkById->find("B2");
    loose.folders.clear();
    model->bookmarkById = model->bookmarkById->replacing(loose);
    model->focus = Focus::listAction("B2", ListAction::gear);
    EXPECT_FALSE(model->activateFocusedItem());
    // An unknown id opens nothing, so only three hashes are recorded; every activation returns
    // false.
    model->focus = Focus::listAction("unknown", ListAction::gear);
    EXPECT_FALSE(model->activateFocusedItem());
    EXPECT_EQ(options->opened,
              (std::vector<std::string>{"folder=F2", "highlight=B1&folder=F1", "highlight=B2&none"}));
    // No close happens until the first recorded completion runs, and running it closes once.
    EXPECT_EQ(closes, 0);
    options->completions.front()();
    EXPECT_EQ(closes, 1);
}

TEST_F(PopoverKeysTest, RowStarTogglesTheFolderAndUnstarringMovesABarFocusHome) {
    container.folderMetadata(json::object{{"F5", json::object{{"starred", true}, {"starredOrder", 0}}}});
    startWithOptions();
    model->focus = Focus::folderSelectorBar("F5");
    // Unstarring the focused pill removes it from the bar, so the focus moves to "__home__".
    model->toggleStar("F5");
    EXPECT_EQ(*model->focus, Focus::folderSelectorBar("__home__"));
    at("F1", Focus::listAction("F2", ListAction::star));
    // A row's star toggles that folder on and the focus stays on the star.
    EXPECT_FALSE(model->activateFocusedItem());
    EXPECT_TRUE(model->folderById->find("F2")->starred);
    EXPECT_EQ(*model->focus, Focus::listAction("F2", ListAction::star));
}

}  // namespace
}  // namespace quorvane::testing
