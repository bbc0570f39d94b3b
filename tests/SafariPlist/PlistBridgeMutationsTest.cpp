/*
 * Tests the bookmark bridge's changes (create, move, update, remove and their batch forms) against
 * a property-list root that a test harness writes to disk. After each change the tests check the
 * resulting tree, the description handed to the write pipeline, the error case, and that a failed
 * change leaves the file's bytes unchanged. MutationTest seeds every test with sampleRoot and adds
 * helpers: itemsOf re-reads the tree and finds an item by UUID, description scans the captured
 * log, and failsWithoutWriting wraps an operation that must throw. Later tests use FaultInjection
 * hooks at named pipeline points to simulate Safari writing the file mid-change. The last two
 * tests drive the static tree operations directly on an in-memory dictionary.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <regex>

#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "SafariPlist/PlistTreeEditor.hpp"
#include "Support/LongTexts.hpp"

using namespace quorvane;
using namespace quorvane::testing;
namespace fs = std::filesystem;

namespace {

// Separator used in the pipeline's log lines; both description() and the skip-message check build
// their expected prefixes with it, so it must match the logged text exactly.
constexpr const char* kDash = " \u2014 ";

// Bar: [A, Sub: [B], C]; Menu: [proxy, D]; a top-level bookmark T whose title
// equals a later folder's UUID; a second folder titled "Bar" later in pre-order.
PlistValue sampleRoot() {
    // The proxy in MENU has no WebBookmarkUUID, so ids() reports it as "?". BAR2 is empty and only
    // matters as the second folder titled "Bar".
    return dict({{"Children",
                  list({folderItem("BAR", "Bar",
                                   {bookmark("A", "Alpha"), folderItem("SUB", "Sub", {bookmark("B", "Beta")}),
                                    bookmark("C", "Gamma")}),
                        folderItem("MENU", "Menu",
                                   {withType("WebBookmarkTypeProxy", {{"Title", str("History")}}),
                                    bookmark("D", "Delta")}),
                        folderItem("BAR2", "Bar", {})})},
                 {"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
                 {"WebBookmarkType", str("WebBookmarkTypeList")}});
}

// The UUIDs of a list of items, in order.
std::vector<std::string> ids(const PlistArray& items) {
    // Assumes every item is a dictionary; an item with a missing or non-string UUID is recorded as
    // "?" so lists can still be compared position by position.
    std::vector<std::string> result;
    for (const PlistValue& item : items) {
        const PlistValue* uuid = item.dictionary()->find("WebBookmarkUUID");
        result.push_back(uuid != nullptr && uuid->string() ? std::string(*uuid->string()) : "?");
    }
    return result;
}

class MutationTest : public PipelineTestBase {
  protected:
    // The starting tree the base fixture is given. Tests that need another tree overwrite it with
    // h.writeRoot.
    PlistValue initialRoot() const override { return sampleRoot(); }

    // The items of the item with this UUID (depth-first), or of the root for "".
    PlistArray itemsOf(std::string_view uuid) const {
        // Takes a fresh copy of the root from the harness on each call, so every check sees the
        // tree as the last change left it.
        PlistValue root = h.root();
        if (uuid.empty()) {
            return *root.dictionary()->find("Children")->array();
        }
        // A missing UUID, an item without Children, or a non-array Children all yield an empty
        // list, so an empty result does not tell these cases apart.
        const PlistDictionary* found = find(*root.dictionary()->find("Children")->array(), uuid);
        const PlistValue* children = found != nullptr ? found->find("Children") : nullptr;
        return children != nullptr && children->array() ? *children->array() : PlistArray{};
    }
    // Pre-order search: an item's own UUID is checked before its children, so with duplicated
    // UUIDs the first one in document order wins. A non-string UUID never equals the key.
    static const PlistDictionary* find(const PlistArray& items, std::string_view uuid) {
        for (const PlistValue& item : items) {
            const PlistDictionary& d = *item.dictionary();
            if (const PlistValue* u = d.find("WebBookmarkUUID"); u != nullptr && u->string() == uuid) {
                return &d;
            }
            if (const PlistValue* c = d.find("Children"); c != nullptr && c->array()) {
                if (const PlistDictionary* found = find(*c->array(), uuid)) {
                    return found;
                }
            }
        }
        return nullptr;
    }
    // The description the pipeline was given.
    std::string description() const {
        // The pipeline logs "step 0: write start — <description>". The first matching line is
        // returned, so tests call capture.clear() before a second operation. "" means no write was
        // started.
        const std::string prefix = std::string("step 0: write start") + kDash;
        for (const std::string& line : lines()) {
            if (line.starts_with(prefix)) {
                return line.substr(prefix.size());
            }
        }
        return "";
    }
    // The error an operation ends with, and that the file did not change.
    BookmarkBridgeError::Case failsWithoutWriting(const std::function<void()>& operation) {
        // Snapshot taken before the operation so the file can be compared byte for byte
        // afterwards.
        const std::string before = h.bytes();
        // Placeholder only: it is returned when nothing was thrown, and ADD_FAILURE has already
        // failed the test by then. Exceptions of other types are not caught here and fail the test
        // on their own.
        BookmarkBridgeError::Case result = BookmarkBridgeError::Case::scriptFailed;
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const BookmarkBridgeError& error) {
            result = error.errorCase();
        }
        // Checked whether or not an error was thrown, so a change that writes and then throws is
        // caught too.
        EXPECT_EQ(h.bytes(), before);
        return result;
    }
};

}  // namespace

TEST_F(MutationTest, CreateAppendsUnderRootOrFolder) {
    // "root____" names the top-level Children list, so the new item is appended after the three
    // existing top-level folders.
    BookmarkNode made = h.bridge.createBookmark("Example", "https://example.com", "root____");
    EXPECT_EQ(description(), "create bookmark 'Example' under root____");
    EXPECT_EQ(ids(itemsOf("")), (std::vector<std::string>{"BAR", "MENU", "BAR2", made.id}));
    // The generated UUID is uppercase hex in 8-4-4-4-12 groups.
    EXPECT_TRUE(std::regex_match(made.id,
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    const PlistArray top = itemsOf("");
    const PlistDictionary& item = *top.back().dictionary();
    std::vector<std::string> keys;
    for (const auto& entry : item) {
        keys.emplace_back(entry.key.view());
    }
    // A created bookmark gets its keys in this order, and carries both a URIDictionary and a
    // URLString.
    EXPECT_EQ(keys, (std::vector<std::string>{"WebBookmarkUUID", "dateAdded", "WebBookmarkType",
                                              "URIDictionary", "URLString"}));
    EXPECT_EQ(item.find("dateAdded")->type(), PlistType::Date);
    EXPECT_EQ(made.type, "bookmark");
    EXPECT_EQ(made.parentId, "root____");
    EXPECT_FALSE(made.children);
    EXPECT_FALSE(made.index);
    ASSERT_TRUE(made.dateAdded);
    // dateAdded is in milliseconds: nowSeconds() * 1000, with a tolerance of 60000 ms, i.e. one
    // minute.
    EXPECT_NEAR(*made.dateAdded, Clock::system().nowSeconds() * 1000, 60000);
    // A bookmark's JSON has no children key at all; a folder's has an empty list (checked below).
    EXPECT_FALSE(made.toJson().contains("children"));

    // Cleared so that description() finds the second operation's log line, not the first one's.
    capture.clear();
    // A nullopt URL makes a folder. Here the parent is the nested folder SUB, addressed by its
    // UUID.
    BookmarkNode folder = h.bridge.createBookmark("Folder", std::nullopt, "SUB");
    EXPECT_EQ(description(), "create folder 'Folder' under SUB");
    EXPECT_EQ(ids(itemsOf("SUB")), (std::vector<std::string>{"B", folder.id}));
    EXPECT_EQ(serializeJson(folder.toJson()["children"]), "[]");
    const PlistArray sub = itemsOf("SUB");
    const PlistDictionary& made2 = *sub.back().dictionary();
    EXPECT_EQ(made2.find("Title")->string(), "Folder");
    EXPECT_EQ(made2.find("Children")->array()->size(), 0u);
    // Folders get Title and an empty Children list but no URIDictionary.
    EXPECT_FALSE(made2.contains("URIDictionary"));
}

TEST_F(MutationTest, LongTextsAreCreatedUpdatedAndWrittenBackWhole) {
    // Each length is run on a freshly written sample tree, so earlier iterations leave nothing
    // behind.
    for (const std::size_t length : textLengthsAroundChunkSizes()) {
        SCOPED_TRACE(length);
        h.writeRoot(initialRoot());
        // The title repeats a multi-byte UTF-8 sequence, so chunk boundaries can fall inside a
        // character.
        const std::string title = longText(length, "\xc3\xa9");
        const std::string url = "data:text/plain," + longText(length);
        const BookmarkNode created = h.bridge.createBookmark(title, url, "SUB");
        EXPECT_EQ(created.title, title);
        EXPECT_EQ(created.url, url);
        // The update reads the long URL and writes it back as it was.
        const std::string newTitle = longText(length + 3, "b");
        // Only the title is changed; the URL is passed as nullopt and must survive unchanged.
        EXPECT_EQ(h.bridge.updateBookmark(created.id, newTitle, std::nullopt).title, newTitle);
        const std::vector<BookmarkNode> tree = h.bridge.readBookmarks();
        // Path through the read tree: item 0 is BAR, its child 1 is SUB, and SUB now holds B
        // followed by the created bookmark.
        const std::vector<BookmarkNode>& sub = *tree.at(0).children->at(0).children->at(1).children;
        ASSERT_EQ(sub.size(), 2u);
        EXPECT_EQ(sub[1].id, created.id);
        EXPECT_TRUE(sub[1].title == newTitle && sub[1].url == url);
    }
}

TEST_F(MutationTest, ParentByTitleOrUuidInPreOrder) {
    // "Bar" is the title of BAR and of BAR2: the first in pre-order wins, and
    // the result keeps the text that was given.
    BookmarkNode made = h.bridge.createBookmark("x", "https://x", "Bar");
    // parentId echoes the text the caller gave ("Bar"), not the UUID of the folder it resolved to.
    EXPECT_EQ(made.parentId, "Bar");
    EXPECT_EQ(itemsOf("BAR").size(), 4u);
    EXPECT_TRUE(itemsOf("BAR2").empty());

    // A title that equals a later item's UUID finds the earlier titled item, and
    // a UUID that equals a later item's title finds the earlier UUID.
    h.writeRoot(dict({{"Children", list({folderItem("F1", "F2", {}), folderItem("F2", "Other", {})})}}));
    h.bridge.createBookmark("y", "https://y", "F2");
    EXPECT_EQ(itemsOf("F1").size(), 1u);
    // Now F1's UUID comes before F2's title "F1", so F1 again receives the item.
    h.writeRoot(dict({{"Children", list({folderItem("F1", "Other", {}), folderItem("F2", "F1", {})})}}));
    h.bridge.createBookmark("y", "https://y", "F1");
    EXPECT_EQ(itemsOf("F1").size(), 1u);

    // Canonically equivalent titles match.
    h.writeRoot(dict({{"Children", list({folderItem("C", "Cafe\u0301", {})})}}));
    h.bridge.createBookmark("z", "https://z", "Caf\u00e9");
    EXPECT_EQ(itemsOf("C").size(), 1u);
}

TEST_F(MutationTest, FolderWithoutChildrenGetsAList) {
    // This folder has no Children key at all; creating under it must add a list holding just the
    // new item.
    h.writeRoot(
        dict({{"Children", list({folder({{"WebBookmarkUUID", str("EMPTY")}, {"Title", str("E")}})})}}));
    BookmarkNode made = h.bridge.createBookmark("x", "https://x", "EMPTY");
    EXPECT_EQ(ids(itemsOf("EMPTY")), (std::vector<std::string>{made.id}));
}

TEST_F(MutationTest, ParentsThatAreNoFoldersAreRefused) {
    struct Row {
        const char* name;
        PlistValue root;
        std::string parent;
        BookmarkBridgeError::Case error;
    };
    // A bookmark as parent is reported like a missing item; a malformed Children is a decoding
    // failure. Each row is tried with both create and move.
    const Row rows[] = {
        {"a bookmark", sampleRoot(), "A", BookmarkBridgeError::Case::itemNotFound},
        {"no such item", sampleRoot(), "nothing", BookmarkBridgeError::Case::itemNotFound},
        {"a folder whose Children is a string",
         dict({{"Children", list({folder({{"WebBookmarkUUID", str("W")}, {"Children", str("keep me")}}),
                                  bookmark("C", "c")})}}),
         "W", BookmarkBridgeError::Case::decodingFailed},
        {"a folder whose Children holds a number",
         dict({{"Children", list({folder({{"WebBookmarkUUID", str("W")}, {"Children", list({str("1")})}}),
                                  bookmark("C", "c")})}}),
         "W", BookmarkBridgeError::Case::decodingFailed},
        {"root Children missing", dict({{"Title", str("x")}}), "root____",
         BookmarkBridgeError::Case::decodingFailed},
        {"root Children of the wrong type", dict({{"Children", str("x")}}), "root____",
         BookmarkBridgeError::Case::decodingFailed},
    };
    for (const Row& row : rows) {
        h.writeRoot(row.root);
        EXPECT_EQ(failsWithoutWriting([&] { h.bridge.createBookmark("x", "https://x", row.parent); }),
                  row.error)
            << row.name;
        EXPECT_EQ(failsWithoutWriting([&] { h.bridge.moveBookmark("C", row.parent, 0); }), row.error)
            << row.name;
    }
}

TEST_F(MutationTest, MoveIndexTable) {
    struct Row {
        const char* name;
        std::string id, parent;
        std::int64_t index;
        std::string listOwner;
        std::vector<std::string> list;
        std::string description;
    };
    const Row rows[] = {
        {"to -1 is first", "D", "BAR", -1, "BAR", {"D", "A", "SUB", "C"}, "move D to BAR at -1"},
        {"to the largest integer appends",
         "D",
         "BAR",
         INT64_MAX,
         "BAR",
         {"A", "SUB", "C", "D"},
         "move D to BAR at 9223372036854775807"},
        {"within its parent, counted without it",
         "A",
         "BAR",
         2,
         "BAR",
         {"SUB", "C", "A"},
         "move A to BAR at 2"},
        {"the index counts a proxy", "A", "MENU", 1, "MENU", {"?", "A", "D"}, "move A to MENU at 1"},
        {"into the root", "B", "root____", 1, "", {"BAR", "B", "MENU", "BAR2"}, "move B to root____ at 1"},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh sample tree and a cleared log, so rows do not see one
        // another's moves.
        h.writeRoot(sampleRoot());
        capture.clear();
        BookmarkNode moved = h.bridge.moveBookmark(row.id, row.parent, row.index);
        EXPECT_EQ(ids(itemsOf(row.listOwner)), row.list) << row.name;
        EXPECT_EQ(description(), row.description) << row.name;
        EXPECT_EQ(moved.id, row.id);
        EXPECT_EQ(moved.parentId, row.parent);
        EXPECT_EQ(moved.type, "bookmark");
        EXPECT_EQ(moved.url, "https://x");
        EXPECT_FALSE(moved.index);
    }
    // Moving a folder reports it without a children list, unlike creating one, which reports an
    // empty list.
    BookmarkNode folder = h.bridge.moveBookmark("SUB", "MENU", 0);
    EXPECT_EQ(folder.type, "folder");
    EXPECT_EQ(folder.title, "Sub");
    EXPECT_FALSE(folder.url);
    EXPECT_FALSE(folder.children);
}

TEST_F(MutationTest, FolderCannotMoveIntoItsOwnSubtree) {
    h.writeRoot(
        dict({{"Children", list({folderItem("OUTER", "Outer", {folderItem("INNER", "Inner", {})})})}}));
    // Moving a folder into its own descendant, or into itself, counts as a missing parent and
    // writes nothing.
    EXPECT_EQ(failsWithoutWriting([&] { h.bridge.moveBookmark("OUTER", "INNER", 0); }),
              BookmarkBridgeError::Case::itemNotFound);
    EXPECT_EQ(failsWithoutWriting([&] { h.bridge.moveBookmark("OUTER", "OUTER", 0); }),
              BookmarkBridgeError::Case::itemNotFound);
}

TEST_F(MutationTest, ItemsAreFoundByUuidOnly) {
    h.writeRoot(
        dict({{"Children",
               list({folderItem("F", "Folder", {leaf({{"Title", str("t")}, {"URLString", str("u")}})})})}}));
    // None of these keys is a stored WebBookmarkUUID: a folder title, the root name and the empty
    // string all fail.
    for (const std::string id : {"gen-t-u", "Folder", "root____", ""}) {
        EXPECT_EQ(failsWithoutWriting([&] { h.bridge.removeBookmark(id); }),
                  BookmarkBridgeError::Case::itemNotFound)
            << id;
        EXPECT_EQ(failsWithoutWriting([&] { h.bridge.updateBookmark(id, "x", std::nullopt); }),
                  BookmarkBridgeError::Case::itemNotFound)
            << id;
    }
}

TEST_F(MutationTest, RemoveTakesTheSubtree) {
    // Removing a folder takes its whole subtree; the description names the removal by id.
    h.bridge.removeBookmark("SUB");
    EXPECT_EQ(description(), "removeById SUB");
    EXPECT_EQ(ids(itemsOf("BAR")), (std::vector<std::string>{"A", "C"}));
}

TEST_F(MutationTest, UpdateRulesTable) {
    struct Row {
        const char* name;
        PlistValue item;
        std::optional<std::string> title, url;
        // The file's title keys afterwards ("" when absent).
        std::string uriTitle, folderTitle, urlString;
        BookmarkNode result;
    };
    // Each row holds the item before the update, the title and URL given, the title keys and
    // URLString expected afterwards, and the reported node as {id, type, title, url}.
    const Row rows[] = {
        {"rename a bookmark",
         bookmark("I", "old", "u"),
         "new",
         std::nullopt,
         "new",
         "",
         "u",
         {"I", "bookmark", "new", "u"}},
        {"rename a folder",
         folder({{"WebBookmarkUUID", str("I")}, {"Title", str("old")}}),
         "new",
         std::nullopt,
         "",
         "new",
         "",
         {"I", "folder", "new"}},
        {"rename a folder with a bookmark title",
         folder({{"WebBookmarkUUID", str("I")},
                 {"Title", str("old")},
                 {"URIDictionary", dict({{"title", str("o")}})}}),
         "new",
         std::nullopt,
         "new",
         "new",
         "",
         {"I", "folder", "new"}},
        {"rename a bookmark without URIDictionary",
         leaf({{"WebBookmarkUUID", str("I")}, {"Title", str("kept")}}),
         "new",
         std::nullopt,
         "",
         "kept",
         "",
         {"I", "bookmark", "new"}},
        {"a URL on a folder",
         folder({{"WebBookmarkUUID", str("I")}, {"Title", str("f")}}),
         std::nullopt,
         "https://u",
         "",
         "f",
         "https://u",
         {"I", "folder", "f", "https://u"}},
        {"nothing given",
         bookmark("I", "same", "u"),
         std::nullopt,
         std::nullopt,
         "same",
         "",
         "u",
         {"I", "bookmark", "same", "u"}},
    };
    for (const Row& row : rows) {
        // Every row uses the same UUID "I" as the only top-level item.
        h.writeRoot(dict({{"Children", list({row.item})}}));
        capture.clear();
        BookmarkNode result = h.bridge.updateBookmark("I", row.title, row.url);
        EXPECT_EQ(result, row.result) << row.name;
        EXPECT_EQ(description(), "updateById I");
        const PlistArray top = itemsOf("");
        const PlistDictionary& item = *top.front().dictionary();
        const PlistValue* uri = item.find("URIDictionary");
        // An absent URIDictionary, or a non-string title in it, counts as "".
        EXPECT_EQ(uri ? std::string(uri->dictionary()->find("title")->string().value_or("")) : "",
                  row.uriTitle)
            << row.name;
        EXPECT_EQ(std::string(item.find("Title") ? *item.find("Title")->string() : ""), row.folderTitle)
            << row.name;
        EXPECT_EQ(std::string(item.find("URLString") ? *item.find("URLString")->string() : ""), row.urlString)
            << row.name;
    }
}

TEST_F(MutationTest, RenameToTheCurrentTitleWritesNothing) {
    const std::string before = h.bytes();
    // The new title equals the stored one, so the tree's structural hash does not change.
    BookmarkNode result = h.bridge.updateBookmark("A", "Alpha", std::nullopt);
    EXPECT_EQ(result.title, "Alpha");
    // The pipeline logs that it skips both the backup and the write, so the bytes stay the same,
    // no backup exists and no audit log is created.
    EXPECT_TRUE(capture.contains(std::string("[PlistWriteSafety] D1: structural hash unchanged") + kDash +
                                 "skipping backup + write ("));
    EXPECT_EQ(h.bytes(), before);
    EXPECT_TRUE(h.backupFiles().empty());
    EXPECT_FALSE(fs::exists(h.container / "plist-write-audit.log"));
}

TEST_F(MutationTest, BatchesAreAllOrNothing) {
    // One missing UUID fails the whole batch; A, removed first within the batch, stays in the
    // file.
    EXPECT_EQ(failsWithoutWriting([&] {
                  h.bridge.removeBatch({"A", "missing", "C"});
              }),
              BookmarkBridgeError::Case::itemNotFound);
    EXPECT_EQ(failsWithoutWriting([&] {
                  // A repeated UUID fails on its second entry, because the first entry already
                  // removed the item.
                  h.bridge.removeBatch({"A", "A"});
              }),
              BookmarkBridgeError::Case::itemNotFound);
    // B went with its folder.
    EXPECT_EQ(failsWithoutWriting([&] {
                  // B left with its folder SUB, so the second entry finds nothing.
                  h.bridge.removeBatch({"SUB", "B"});
              }),
              BookmarkBridgeError::Case::itemNotFound);
    EXPECT_EQ(failsWithoutWriting([&] {
                  // A bad parent in a later move entry undoes the earlier move of A.
                  h.bridge.moveBatch({{"A", "MENU", 0}, {"C", "nowhere", 0}});
              }),
              BookmarkBridgeError::Case::itemNotFound);
    EXPECT_EQ(failsWithoutWriting([&] {
                  // The create entry whose parent is the bookmark A fails, so the folder from the
                  // first entry is not written either.
                  h.bridge.createBatch({{"ok", std::nullopt, "BAR"}, {"bad", "https://x", "A"}});
              }),
              BookmarkBridgeError::Case::itemNotFound);

    // Removing SUB drops B along with it; MENU keeps only the UUID-less proxy.
    h.bridge.removeBatch({"A", "SUB", "D"});
    EXPECT_EQ(description(), "removeBatch 3 items");
    EXPECT_EQ(ids(itemsOf("BAR")), (std::vector<std::string>{"C"}));
    EXPECT_EQ(ids(itemsOf("MENU")), (std::vector<std::string>{"?"}));
}

TEST_F(MutationTest, LaterBatchEntriesSeeEarlierOnes) {
    // Entries apply in order on the tree as already changed: SUB moves to the front of MENU, A
    // goes to the folder titled "Sub" with index 5 clamped to an append, and C goes to SUB with
    // index -3 clamped to the front.
    auto moved = h.bridge.moveBatch({{"SUB", "MENU", 0}, {"A", "Sub", 5}, {"C", "SUB", -3}});
    EXPECT_EQ(description(), "moveBatch 3 items");
    EXPECT_EQ(ids(itemsOf("MENU")), (std::vector<std::string>{"SUB", "?", "D"}));
    // SUB started as [B]; A was appended and C put in front, giving [C, B, A].
    EXPECT_EQ(ids(itemsOf("SUB")), (std::vector<std::string>{"C", "B", "A"}));
    ASSERT_EQ(moved.size(), 3u);
    // The parent text "Sub" is reported as given, not as the UUID SUB.
    EXPECT_EQ(moved[1].parentId, "Sub");
    EXPECT_EQ(moved[1].title, "Alpha");

    // A folder made by an entry receives later entries by its title, ahead
    // of a same-titled folder later in pre-order.
    h.writeRoot(sampleRoot());
    capture.clear();
    // The new folder titled "Menu" sits inside BAR, which precedes the existing MENU in pre-order,
    // so the second entry goes into the new folder.
    auto made = h.bridge.createBatch({{"Menu", std::nullopt, "BAR"}, {"inside", "https://i", "Menu"}});
    EXPECT_EQ(description(), "createBatch 2 items");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(ids(itemsOf(made[0].id)), (std::vector<std::string>{made[1].id}));
    EXPECT_EQ(made[1].parentId, "Menu");
    EXPECT_TRUE(made[1].dateAdded);
    // MENU still holds just its proxy and D.
    EXPECT_EQ(itemsOf("MENU").size(), 2u);
}

TEST_F(MutationTest, EmptyBatches) {
    // The file is removed so that any read of it would fail.
    fs::remove(h.plist);
    // Nothing to create: the file is not even read.
    EXPECT_TRUE(h.bridge.createBatch({}).empty());
    EXPECT_FALSE(fs::exists(h.plist));

    h.writeRoot(sampleRoot());
    // Empty move and remove batches still run through the pipeline with a count of 0 in the
    // description.
    EXPECT_TRUE(h.bridge.moveBatch({}).empty());
    EXPECT_EQ(description(), "moveBatch 0 items");
    capture.clear();
    h.bridge.removeBatch({});
    EXPECT_EQ(description(), "removeBatch 0 items");
    // The empty batch leaves the structural hash unchanged, so nothing is written.
    EXPECT_TRUE(capture.contains("D1: structural hash unchanged"));
}

TEST_F(MutationTest, ReadErrors) {
    fs::remove(h.plist);
    // A missing file is reported as permissionDenied, not as itemNotFound.
    EXPECT_EQ(failsWithoutWriting([&] { h.bridge.removeBookmark("A"); }),
              BookmarkBridgeError::Case::permissionDenied);
    h.writeBytes("not a property list");
    // Bytes that do not parse surface as the raw PropertyListError, not as a bridge error.
    EXPECT_THROW(h.bridge.removeBookmark("A"), PropertyListError);
    // A root that is an array rather than a dictionary is a decoding failure.
    h.writeRoot(list({}));
    EXPECT_EQ(failsWithoutWriting([&] { h.bridge.removeBookmark("A"); }),
              BookmarkBridgeError::Case::decodingFailed);
}

TEST_F(MutationTest, PipelineErrorsReachTheCallerUnchanged) {
    // The cloud probe together with an opt-in file whose userChoice is "disabled" makes the
    // pipeline refuse the write.
    h.probes->cloudXattr = true;
    h.dir.write("container/icloud-optin.json",
                R"({"optedInAt": 0, "iCloudState": "likely", "userChoice": "disabled"})");
    try {
        h.bridge.removeBookmark("A");
        FAIL();
    } catch (const PlistWriteError& error) {
        // The pipeline's own error reaches the caller without being wrapped in a bridge error.
        EXPECT_EQ(error.errorCase(), PlistWriteError::Case::userDidNotOptIn);
    }
    EXPECT_EQ(ids(itemsOf("BAR")), (std::vector<std::string>{"A", "SUB", "C"}));
}

TEST_F(MutationTest, SafarisWriteInBetweenIsKept) {
    // Safari adds an item after the bridge read the file and before the pipeline does.
    auto safariWrites = [&](PlistValue root) {
        // The hook copies root by value and rewrites the file every time the pipeline reaches the
        // point before its read. It stays installed until it is replaced below.
        FaultInjection::setHook([&, root](std::string_view point) {
            if (point == "plistWrite.beforeRead") {
                h.writeRoot(root);
            }
            return 0;
        });
    };
    PlistValue withSafarisItem = sampleRoot();
    withSafarisItem.dictionary()->find("Children")->array()->push_back(bookmark("SAFARI", "Added by Safari"));
    safariWrites(withSafarisItem);
    // The bridge's change is made again on the file the pipeline reads, so Safari's SAFARI item is
    // kept and ours still lands in BAR.
    BookmarkNode made = h.bridge.createBookmark("ours", "https://ours", "BAR");
    EXPECT_EQ(ids(itemsOf("")), (std::vector<std::string>{"BAR", "MENU", "BAR2", "SAFARI"}));
    EXPECT_EQ(ids(itemsOf("BAR")), (std::vector<std::string>{"A", "SUB", "C", made.id}));

    // Safari removed the folder the change was for: the change fails, Safari's file stays.
    h.writeRoot(sampleRoot());
    // In Safari's version BAR, and with it A, is gone.
    PlistValue withoutBar = dict({{"Children", list({folderItem("MENU", "Menu", {})})}});
    safariWrites(withoutBar);
    try {
        h.bridge.moveBookmark("A", "MENU", 0);
        FAIL();
    } catch (const PlistWriteError& error) {
        // A bridge failure during the pipeline's mutation step comes wrapped as mutationFailed,
        // with the bridge error kept as underlying().
        EXPECT_EQ(error.errorCase(), PlistWriteError::Case::mutationFailed);
        EXPECT_EQ(error.underlying().as<BookmarkBridgeError>()->errorCase(),
                  BookmarkBridgeError::Case::itemNotFound);
    }
    // The file stays exactly as Safari wrote it.
    EXPECT_EQ(h.root(), withoutBar);
}

// Safari writes after the pipeline read the file, before its backup or
// between the backup and the swap: the change prepared on the file as the
// bridge read it is made again on Safari's, and what the caller records
// before the swap names the bytes that the swap replaces.
TEST_F(MutationTest, SafarisWriteAfterThePipelinesReadIsKept) {
    // Both points lie after the pipeline's read, so the change must be prepared again on Safari's
    // bytes before the swap.
    for (const char* point : {"plistWrite.beforeBackup", "plistWrite.afterBackup"}) {
        SCOPED_TRACE(point);
        h.writeRoot(sampleRoot());
        PlistValue withSafarisItem = sampleRoot();
        withSafarisItem.dictionary()
            ->find("Children")
            ->array()
            ->push_back(bookmark("SAFARI", "Added by Safari"));
        const std::string safaris = BinaryPropertyList::write(withSafarisItem);
        bool written = false;
        FaultInjection::setHook([&](std::string_view p) {
            // The written flag makes Safari's write happen only once, even if the point is reached
            // again when the change is redone.
            if (p == point && !written) {
                written = true;
                h.writeBytes(safaris);
            }
            return 0;
        });
        std::vector<std::string> recordedOld;
        // Records the old bytes the commit hook sees for each commit; the last record must be
        // Safari's bytes, the ones the swap replaces.
        h.bridge.setCommitHook([&](std::string_view oldBytes, std::string_view,
                                   const std::vector<BookmarkNode>&) { recordedOld.emplace_back(oldBytes); });
        BookmarkNode made = h.bridge.createBookmark("ours", "https://ours", "BAR");
        // Both hooks are cleared so the next iteration, and later tests, run without them.
        FaultInjection::clearHook();
        h.bridge.setCommitHook(nullptr);
        EXPECT_EQ(ids(itemsOf("")), (std::vector<std::string>{"BAR", "MENU", "BAR2", "SAFARI"}));
        EXPECT_EQ(ids(itemsOf("BAR")), (std::vector<std::string>{"A", "SUB", "C", made.id}));
        ASSERT_FALSE(recordedOld.empty());
        EXPECT_EQ(recordedOld.back(), safaris);
    }
}

TEST(PlistBridgeTreeOperations, WorkInPlaceOnARootDictionary) {
    PlistValue value =
        dict({{"Children", list({folderItem("F", "F", {bookmark("A", "a")}), bookmark("DUP", "1"),
                                 folderItem("G", "G", {bookmark("DUP", "2")})})}});
    PlistDictionary& root = *value.dictionary();
    // Index 99 is past the end of F's [A] and appends; the -5 below clamps to the front, giving
    // [M, A, N].
    PlistBridge::insertChildAtIndex("F", root, 99, bookmark("N", "n"));
    PlistBridge::insertChildAtIndex("F", root, -5, bookmark("M", "m"));
    // "root____" addresses the top-level list; Z is appended after G.
    PlistBridge::insertChild("root____", root, bookmark("Z", "z"));
    const PlistDictionary& folderF = *root.find("Children")->array()->front().dictionary();
    EXPECT_EQ(ids(*folderF.find("Children")->array()), (std::vector<std::string>{"M", "A", "N"}));
    // updateItem runs the callback on the stored dictionary itself; removeItem then returns the
    // removed item, which carries the changed title.
    PlistBridge::updateItem("A", root, [](PlistDictionary& item) { item.set("Title", str("changed")); });
    EXPECT_EQ(PlistValue(PlistBridge::removeItem("A", root)).dictionary()->find("Title")->string(),
              "changed");

    // Duplicated UUIDs are taken in pre-order, one per removal.
    EXPECT_EQ(PlistBridge::removeItem("DUP", root)
                  .dictionary()
                  ->find("URIDictionary")
                  ->dictionary()
                  ->find("title")
                  ->string(),
              "1");
    EXPECT_EQ(PlistBridge::removeItem("DUP", root)
                  .dictionary()
                  ->find("URIDictionary")
                  ->dictionary()
                  ->find("title")
                  ->string(),
              "2");
    EXPECT_THROW(PlistBridge::removeItem("DUP", root), BookmarkBridgeError);
    // A was removed from F, both DUPs are gone, and Z is at the end.
    EXPECT_EQ(ids(*root.find("Children")->array()), (std::vector<std::string>{"F", "G", "Z"}));
}

// Single changes look items up in place, batches through the editor's index:
// both must find the same item for every key.
TEST(PlistTreeEditorInPlace, FindsWhatTheEditorFinds) {
    // The keys probe title against UUID clashes (Bar, DUP, F1), canonically equivalent spellings,
    // a folder with no Children, and one whose Children is a string.
    const PlistValue tree = dict(
        {{"Children",
          list({folderItem("F1", "Bar",
                           {bookmark("DUP", "one"),
                            folder({{"WebBookmarkUUID", str("BARE")}, {"Title", str("E")}})}),
                bookmark("Bar", "a bookmark whose UUID is a folder's title"),
                folderItem("DUP", "Caf\u00e9", {}), folderItem("Cafe\u0301", "F1", {}),
                folder(
                    {{"WebBookmarkUUID", str("BAD")}, {"Children", str("kept")}, {"Title", str("Bad")}})})}});
    using Outcome = std::optional<BookmarkBridgeError::Case>;
    // Returns nullopt on success and the error case on a bridge error; other exceptions propagate
    // and fail the test.
    auto outcome = [](const std::function<void()>& change) -> Outcome {
        try {
            change();
        } catch (const BookmarkBridgeError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    };
    for (const std::string key :
         {"F1", "Bar", "DUP", "Caf\u00e9", "Cafe\u0301", "BARE", "E", "BAD", "Bad", "root____", "none", ""}) {
        // Each path works on its own copy of the same tree.
        PlistValue byEditor = tree;
        PlistValue inPlace = tree;
        Outcome editorOutcome = outcome([&] {
            PlistTreeEditor editor(*byEditor.dictionary());
            editor.append(editor.resolveParent(key), editor.adopt(bookmark("NEW", "new")));
            editor.commit();
        });
        EXPECT_EQ(editorOutcome, outcome([&] {
                      PlistTreeEditor::parentListInPlace(*inPlace.dictionary(), key)
                          .push_back(bookmark("NEW", "new"));
                  }))
            << key;
        // The trees are compared only when the editor succeeded; after an error neither copy is
        // checked.
        if (!editorOutcome) {
            EXPECT_EQ(byEditor, inPlace) << key;
        }

        // Both copies are reset, so the detach run does not see the NEW item appended above.
        byEditor = tree;
        inPlace = tree;
        editorOutcome = outcome([&] {
            PlistTreeEditor editor(*byEditor.dictionary());
            editor.detach(editor.findItem(key));
            editor.commit();
        });
        EXPECT_EQ(editorOutcome, outcome([&] {
                      PlistTreeEditor::Place place =
                          PlistTreeEditor::findItemInPlace(*inPlace.dictionary(), key);
                      // Place gives the list that holds the item and its position in it; erasing
                      // at that position is the in-place counterpart of detach.
                      place.items->erase(place.items->begin() + static_cast<std::ptrdiff_t>(place.position));
                  }))
            << key;
        if (!editorOutcome) {
            EXPECT_EQ(byEditor, inPlace) << key;
        }
    }
}
