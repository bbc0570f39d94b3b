/*
 * Tests the model's search over a container. Query text is trimmed and lowercased, folders come
 * before bookmarks, names and URLs are matched on whole characters, and canonically equivalent
 * spellings match. Trashed bookmarks, hidden folders and their descendants are left out, hidden
 * ids compare canonically, a memo avoids rescans until the data change, and held row lists stay
 * readable after new data are published. The second half checks the prepared search against the
 * literal search, first on a generated mixed container and then on every well-formed piece of a
 * set of awkward names. The found helper turns the model's rows into "folder" or "bookmark" plus
 * id strings, in row order.
 */
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

// Builds F1 holding bookmark B1 (named by the argument) and F2, whose name uses a combining accent
// and which holds B2. It adds F3 holding F4, which holds B3, and a top-level B5 that the fixture's
// metadata marks as trashed.
json::array searchTree(const char* plainName = "Plain") {
    return safariTree(json::array{
        folderNode("F1", "Notebooks",
                   json::array{bookmarkNode("B1", plainName, "https://x.org/NOTE"),
                               folderNode("F2", "Cafe\u0301 corner",
                                          json::array{bookmarkNode("B2", "Straße", "https://s.de/")})}),
        folderNode("F3", "Hidden",
                   json::array{folderNode("F4", "Below",
                                          json::array{bookmarkNode("B3", "hidden note", "https://h.org/")})}),
        bookmarkNode("B5", "trashed note", "https://t.org/")});
}

class PopoverSearchTest : public PopoverModelTest {
  protected:
    PopoverSearchTest() {
        container.tree(searchTree())
            .bookmarkMetadata(json::object{{"B5", json::object{{"status", "trashed"}}}});
    }

    // Setting searchText is enough for rows() to reflect the new query; no queue run is needed.
    std::vector<std::string> found(const std::string& text) {
        model->searchText = text;
        std::vector<std::string> ids;
        for (const RowItem& row : model->rows()) {
            ids.push_back((row.isFolder() ? "folder " : "bookmark ") + row.id().str());
        }
        return ids;
    }
};

// NOTE matches the Notebooks folder, B1 through its URL and B3 by name, but not the trashed B5. A
// plain "cafe" must not match a name whose "é" is written as "e" plus a combining mark. STRASSE
// finds nothing, so lowercasing does not fold ß into ss. A query made only of a no-break space and
// a line separator counts as blank and gives no rows.
TEST_F(PopoverSearchTest, FindsTrimmedLowercasedTextFoldersFirst) {
    start();
    struct Row {
        const char* query;
        std::vector<std::string> found;
    };
    const Row rows[] = {
        {"  NOTE\n", {"folder F1", "bookmark B1", "bookmark B3"}},
        {"CAFÉ", {"folder F2"}},
        {"caf\u00E9 c", {"folder F2"}},
        {"cafe", {}},  // would split "é"
        {"STRASSE", {}},
        {"straße", {"bookmark B2"}},
        {"trashed", {}},
        {"\u00A0 \u2028", {}},
        {"s.de", {"bookmark B2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        EXPECT_EQ(found(row.query), row.found);
    }
}

TEST_F(PopoverSearchTest, HiddenFoldersAndTheirDescendantsAreNeverFound) {
    start();
    GroupingResult grouping;
    // Only F3 is marked hidden; F4 must be hidden too, as a descendant of F3.
    grouping.hiddenFolderIds = {"F3"};
    model->groupingResult = grouping;
    // Parent data that loops back ends.
    SharedTextMap<std::vector<SharedText>> children = model->folderChildIdsByParent->map();
    // Making F3 a child of F4 closes a loop; the descendant walk must still end and give just the
    // two folders.
    children["F4"].push_back("F3");
    model->folderChildIdsByParent = ChildFolderIdTable(std::move(children));
    EXPECT_EQ(model->hiddenFolderIds(), (TextSet{"F3", "F4"}));
    EXPECT_EQ(found("hidden"), std::vector<std::string>{});
    EXPECT_EQ(found("below"), std::vector<std::string>{});

    // One bookmark in three folder situations.
    auto records = std::make_shared<std::vector<JoinedBookmark>>();
    // Three copies of B3: one only in the hidden F4, one also in the visible F1, and one in no
    // folder. Only the first must be hidden, so a bookmark drops out only when it has folders and
    // all of them are hidden.
    for (const auto& [id, folders] : std::vector<std::pair<const char*, FolderList>>{
             {"only-hidden", {"F4"}}, {"also-visible", {"F4", "F1"}}, {"nowhere", {}}}) {
        JoinedBookmark bookmark = *model->bookmarkById->find("B3");
        bookmark.id = id;
        bookmark.folders = folders;
        records->push_back(std::move(bookmark));
    }
    model->allBookmarksFlat = BookmarkSelection(records, {0, 1, 2});
    EXPECT_EQ(found("hidden note"), (std::vector<std::string>{"bookmark also-visible", "bookmark nowhere"}));
}

TEST_F(PopoverSearchTest, HiddenIdsCompareCanonically) {
    // The join keeps the composed spelling; the grouping names the folder decomposed.
    container.tree(safariTree(json::array{
        folderNode("Caf\u00E9", "Hidden cafe",
                   json::array{folderNode("Below", "Hidden below",
                                          json::array{bookmarkNode("B1", "hidden note", "https://h.org/")})}),
        folderNode("Open", "Open", json::array{bookmarkNode("B2", "open note", "https://o.org/")})}));
    start();
    GroupingResult grouping;
    // The grouping names the folder in the decomposed spelling, while the table holds the composed
    // one.
    grouping.hiddenFolderIds = {"Cafe\u0301"};
    model->groupingResult = grouping;
    const TextSet hidden = model->hiddenFolderIds();
    // A size of two, and the composed id in the set, show that the two spellings were treated as
    // one folder and that Below was reached as its child.
    EXPECT_EQ(hidden.size(), 2u);
    EXPECT_TRUE(hidden.contains(std::string_view("Caf\u00E9")));
    EXPECT_TRUE(hidden.contains(std::string_view("Below")));
    EXPECT_EQ(found("hidden"), std::vector<std::string>{});
    EXPECT_EQ(found("note"), std::vector<std::string>{"bookmark B2"});
    // The literal search must apply the same hiding.
    for (const RowItem& row : model->literalSearchResults()) {
        EXPECT_EQ(row.id().str(), "B2");
    }
    // A bookmark that names the hidden folder in the other spelling is hidden too.
    auto records = std::make_shared<std::vector<JoinedBookmark>>();
    JoinedBookmark bookmark = *model->bookmarkById->find("B1");
    bookmark.folders = {"Cafe\u0301"};
    records->push_back(std::move(bookmark));
    model->allBookmarksFlat = BookmarkSelection(records, {0});
    EXPECT_EQ(found("hidden note"), std::vector<std::string>{});
}

// The baseline is taken after start, so only the scans made by this test are counted.
TEST_F(PopoverSearchTest, TheMemoSavesRepeatedScansUntilTheDataChange) {
    start();
    const auto scans = model->searchScanCountForTesting();
    found("plain");
    found("plain");
    // contentState and visibleRowIds read the same search result, so together with the repeated
    // query they add only one scan.
    model->contentState();
    model->visibleRowIds();
    EXPECT_EQ(model->searchScanCountForTesting(), scans + 1);
    found("   ");
    EXPECT_EQ(model->searchScanCountForTesting(), scans + 1);  // blanks: no scan, memo kept
    found("plain");
    EXPECT_EQ(model->searchScanCountForTesting(), scans + 1);

    // New data go through the file and a refresh, which must drop the memo: the next two queries
    // scan again, giving two more scans in all.
    container.tree(searchTree("Renamed"));
    writeContainer();
    model->refresh();
    EXPECT_EQ(found("plain"), std::vector<std::string>{});
    EXPECT_EQ(found("renamed"), std::vector<std::string>{"bookmark B1"});
    EXPECT_EQ(model->searchScanCountForTesting(), scans + 3);

    // A star toggle makes the next search show the folder as it is now.
    model->searchText = "notebooks";
    ASSERT_EQ(model->rows().size(), 1u);
    EXPECT_FALSE(model->rows()[0].folder()->starred);
    model->toggleStar("F1");
    // The memo must not hand back the folder record from before the toggle.
    EXPECT_TRUE(model->rows()[0].folder()->starred);
}

TEST_F(PopoverSearchTest, RowsStayReadableAfterTheModelPublishesNewData) {
    start();
    model->searchText = "note";
    // RowList is held by value across two refreshes that each publish replaced data.
    const RowList held = model->rows();
    container.tree(searchTree("Renamed"));
    writeContainer();
    model->refresh();
    model->refresh();
    // The three rows are folder F1, B1 and B3 in that order, so index 1 is B1, which still reads
    // its old name.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[1].bookmark()->name, "Plain");
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// The generated container mixes cloud folders, trashed bookmarks and a 30% share of non-ASCII
// names, so both search paths meet every kind of record.
TEST_F(PopoverModelTest, PreparedAndLiteralSearchAgreeOnAMixedContainer) {
    fixtures::GeneratorOptions options;
    options.bookmarkCount = 600;
    options.cloudFolderCount = 20;
    options.cloudBookmarkCount = 60;
    options.trashedCount = 20;
    options.nonAsciiShare = 0.3;
    container = fixtures::generateContainer(options);
    start();
    for (const char* query :
         {"b", "BOOK", "example4", "/page/9", "é", "ü", "ß", "title number 1", "zzq", "I"}) {
        SCOPED_TRACE(query);
        model->searchText = query;
        std::vector<std::string> prepared;
        std::vector<std::string> literal;
        for (const RowItem& row : model->rows()) {
            prepared.push_back(row.id().str());
        }
        for (const RowItem& row : model->literalSearchResults()) {
            literal.push_back(row.id().str());
        }
        EXPECT_EQ(prepared, literal);
        // Requiring more than 100 rows for "b" makes sure the comparison covers a large result and
        // not just two empty lists.
        if (std::string_view(query) == "b") {
            EXPECT_GT(prepared.size(), 100u);
        }
    }
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Every piece of the names as a query, on texts long enough that matches
// fall on both sides of the prepared scan's sixteen-byte steps and at the
// very end of the texts; the literal search is the reference.
TEST_F(PopoverModelTest, PreparedSearchAgreesOnEveryPieceOfTheNames) {
    const std::vector<std::string> names = {
        "Abcdefghijklmnopqrstuvwxyz0123456789 abc",
        "line\r\nbreak\rcarriage",
        "Cafe\u0301 cre\u0300me bru\u0302le\u0301e",
        "nul\u0000inside",
        "x\U0001F469\u200D\U0001F4BBy",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
        "\u0130stanbul STRAẞE",
    };
    json::array nodes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each name becomes both a folder and a bookmark, and it also appears in the bookmark's
        // URL, so the name and the URL are both scanned.
        nodes.push_back(folderNode(fmt::format("F{}", i), names[i]));
        nodes.push_back(
            bookmarkNode(fmt::format("B{}", i), names[i], fmt::format("https://site{}.org/{}", i, names[i])));
    }
    container.tree(safariTree(std::move(nodes)));
    start();
    auto ids = [](const RowList& rows) {
        std::vector<std::string> result;
        for (const RowItem& row : rows) {
            result.push_back(row.id().str());
        }
        return result;
    };
    std::size_t withResults = 0;
    for (const std::string& name : names) {
        for (std::size_t from = 0; from < name.size(); ++from) {
            // Every start byte and every length up to 24 bytes gives a query; pieces that cut a
            // multibyte character are skipped as not well-formed.
            for (std::size_t length = 1; from + length <= name.size() && length <= 24; ++length) {
                const std::string query = name.substr(from, length);
                if (!isWellFormedUtf8(query)) {
                    continue;
                }
                SCOPED_TRACE(query);
                model->searchText = query;
                const auto prepared = ids(model->rows());
                // ASSERT stops at the first disagreement, so the trace names that one query.
                ASSERT_EQ(prepared, ids(model->literalSearchResults()));
                withResults += prepared.empty() ? 0 : 1;
            }
        }
    }
    // More than 500 queries with results shows the comparison was not carried by empty lists.
    EXPECT_GT(withResults, 500u);
}

}  // namespace
}  // namespace quorvane::testing
