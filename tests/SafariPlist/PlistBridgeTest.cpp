/*
 * Tests how PlistBridge turns Safari's bookmarks property list into a BookmarkNode tree, and what
 * it reports when it cannot. Each fixture test writes a binary property list into its own
 * temporary directory under a fixed name, then reads it through a fresh bridge. It checks either
 * the tree or the error case, along with the cause text kept for the log. Fault-injection hooks
 * are set only for one case's read and cleared before the next. The last tests cover
 * BookmarkNode's JSON form and equality, the error codes and texts, and files built by the
 * bookmark generator.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Paths.hpp"
#include "SafariPlist/BookmarkBridgeError.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Builds an expected node. Folders get an empty children vector, so a folder read with no items
// compares equal, while other types keep children absent.
BookmarkNode node(std::string id, std::string type, std::string title, std::optional<std::string> parentId,
                  std::optional<std::int64_t> index) {
    BookmarkNode result{std::move(id), std::move(type), std::move(title)};
    result.parentId = std::move(parentId);
    result.index = index;
    if (result.type == "folder") {
        result.children.emplace();
    }
    return result;
}

// Every test owns a TempDir, and every helper works on the one file path() names, so each write
// replaces what the previous read saw.
class PlistBridgeTest : public ::testing::Test {
  protected:
    std::filesystem::path path() const { return dir_ / "Bookmarks.plist"; }

    void writeRoot(const PlistValue& root) const {
        dir_.write("Bookmarks.plist", BinaryPropertyList::write(root));
    }

    // Writes the root as a binary property list, then reads it back with a new bridge over the
    // same path.
    std::vector<BookmarkNode> read(const PlistValue& root) const {
        writeRoot(root);
        return PlistBridge(path()).readBookmarks();
    }

    // The top-level nodes of a file whose root "Children" are `items`.
    std::vector<BookmarkNode> topLevel(std::initializer_list<PlistValue> items) const {
        // A missing root yields an empty list rather than an index into nothing, so the caller's
        // size asserts fail cleanly. A root without children does the same through value_or.
        auto tree = read(dict({{"Children", list(items)}}));
        EXPECT_EQ(tree.size(), 1u);
        return tree.empty() ? std::vector<BookmarkNode>{}
                            : tree[0].children.value_or(std::vector<BookmarkNode>{});
    }

    // Returns the case of a BookmarkBridgeError thrown by `call`; other exception types escape to
    // the test. When nothing is thrown it records a failure and returns scriptFailed, which no
    // caller here expects, so the caller's comparison fails as well.
    static BookmarkBridgeError::Case errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const BookmarkBridgeError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no BookmarkBridgeError";
        return BookmarkBridgeError::Case::scriptFailed;
    }

    // What the read says is wrong with the file.
    std::string readCause() const {
        // Expects the read to fail as decodingFailed, with the same description and equality as a
        // plain decodingFailed error. It returns only the cause text, which is what differs
        // between damaged files.
        try {
            PlistBridge(path()).readBookmarks();
        } catch (const BookmarkBridgeError& error) {
            EXPECT_EQ(error.errorCase(), BookmarkBridgeError::Case::decodingFailed);
            // The cause is for the log alone: replies and the cache carry the same text as before.
            EXPECT_EQ(error.description(), BookmarkBridgeError::decodingFailed().description());
            EXPECT_EQ(error, BookmarkBridgeError::decodingFailed());
            return error.cause();
        }
        ADD_FAILURE() << "no BookmarkBridgeError";
        return {};
    }

    // Private directory holding Bookmarks.plist; each test gets a new one.
    quorvane::testing::TempDir dir_;
};

}  // namespace

TEST_F(PlistBridgeTest, DefaultPathIsSafarisFile) {
    // With no path given, the bridge uses safariBookmarksPath(); a given path is kept exactly as
    // passed.
    EXPECT_EQ(PlistBridge().bookmarksPath(), safariBookmarksPath());
    EXPECT_EQ(PlistBridge(std::filesystem::path("/x/B.plist")).bookmarksPath(), "/x/B.plist");
}

TEST_F(PlistBridgeTest, MissingFileIsNoTreeForReadingButDeniedForChanges) {
    // A missing file reads as an empty list, but loading the dictionary for a change is refused as
    // permissionDenied.
    EXPECT_TRUE(PlistBridge(path()).readBookmarks().empty());
    EXPECT_EQ(errorOf([&] { PlistBridge(path()).loadPlistDictionary(); }),
              BookmarkBridgeError::Case::permissionDenied);
}

TEST_F(PlistBridgeTest, OnlyARefusedOpeningIsPermissionDenied) {
    // The file is valid, so any failure below comes from the injected open error alone.
    writeRoot(dict({{"Children", list({})}}));
    struct Case {
        int openError;
        BookmarkBridgeError::Case read;
    };
    // Only EACCES and EPERM map to permissionDenied. Other open errors, such as EIO or EMFILE, are
    // reported as damaged content.
    for (const Case& c : {Case{EACCES, BookmarkBridgeError::Case::permissionDenied},
                          Case{EPERM, BookmarkBridgeError::Case::permissionDenied},
                          Case{EIO, BookmarkBridgeError::Case::decodingFailed},
                          Case{EMFILE, BookmarkBridgeError::Case::decodingFailed}}) {
        // The hook returns the errno for the "readWholeFile" point and 0 for every other point, so
        // only the open of the file fails.
        FaultInjection::setHook(
            [&](std::string_view point) { return point == "readWholeFile" ? c.openError : 0; });
        EXPECT_EQ(errorOf([&] { PlistBridge(path()).readBookmarks(); }), c.read) << c.openError;
        if (c.read == BookmarkBridgeError::Case::decodingFailed) {
            // Cause text is the fixed prefix followed by strerror of the injected errno.
            EXPECT_EQ(readCause(), std::string("could not be opened: ") + std::strerror(c.openError));
        }
        // Cleared inside the loop so each case sees only its own error and later tests see none.
        FaultInjection::clearHook();
    }
}

TEST_F(PlistBridgeTest, ADirectoryInTheFilesPlaceIsAReadErrorAndTheFileReadOnceBack) {
    // A non-empty directory takes the file's place, so it cannot be treated as a file.
    std::filesystem::create_directories(path() / "child");
    EXPECT_EQ(readCause(), "is a directory");
    // A change has nothing to work on: as for a missing file.
    EXPECT_EQ(errorOf([&] { PlistBridge(path()).loadPlistDictionary(); }),
              BookmarkBridgeError::Case::permissionDenied);
    // A fresh bridge reads the restored file normally, so nothing from the failed reads carries
    // over.
    std::filesystem::remove_all(path());
    writeRoot(dict({{"Children", list({bookmark("A", "Alpha")})}}));
    EXPECT_EQ(PlistBridge(path()).readBookmarks().at(0).children->at(0).title, "Alpha");
}

TEST_F(PlistBridgeTest, AFifoOrADeviceInTheFilesPlaceIsRefusedAtOnceAndTheFileReadOnceBack) {
    // Opening a FIFO for reading blocks until a writer appears. The read therefore runs on its own
    // thread with a five-second bound.
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    auto read =
        std::async(std::launch::async, [&] { return errorOf([&] { PlistBridge(path()).readBookmarks(); }); });
    // If the read is still blocked, a failure is recorded and the write end is opened without
    // blocking. That releases the reader so get() can return.
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waited for a writer";
        ::close(::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(read.get(), BookmarkBridgeError::Case::decodingFailed);
    EXPECT_EQ(readCause(), "is not a regular file");
    std::filesystem::remove(path());
    // The symlink is followed and its target is a device, which must also be refused as not a
    // regular file.
    std::filesystem::create_symlink("/dev/zero", path());
    EXPECT_EQ(errorOf([&] { PlistBridge(path()).readBookmarks(); }),
              BookmarkBridgeError::Case::decodingFailed);
    EXPECT_EQ(readCause(), "is not a regular file");
    std::filesystem::remove(path());
    writeRoot(dict({{"Children", list({bookmark("A", "Alpha")})}}));
    EXPECT_EQ(PlistBridge(path()).readBookmarks().at(0).children->at(0).title, "Alpha");
}

TEST_F(PlistBridgeTest, ValidEmptyFileTable) {
    // Base root holding version 1, the list type and every other tolerated key. `changes`
    // overwrite or add keys, and `remove` drops one key.
    auto emptyRoot = [](Entries changes, std::string_view remove = {}) {
        PlistValue root = dict({{"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
                                {"WebBookmarkType", str("WebBookmarkTypeList")},
                                {"WebBookmarkUUID", str("U")},
                                {"Title", PlistValue::fromBool(true)},
                                {"Sync", dict({})}});
        for (const auto& [key, value] : changes) {
            root.dictionary()->set(key, value);
        }
        root.dictionary()->erase(remove);
        return root;
    };
    struct Case {
        const char* name;
        PlistValue root;
        bool valid;
    };
    // Only a root with integer version 1 and type "WebBookmarkTypeList" reads as an empty library.
    // The UUID, "Title" and "Sync" keys may be added, and their values are not type-checked
    // ("Title" is a boolean here). A real version, any other version, a missing version, a wrong
    // type or any extra key is a decoding failure.
    const Case cases[] = {
        {"version 1 with every tolerated key", emptyRoot({}), true},
        {"version 1 alone with the type",
         dict({{"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
               {"WebBookmarkType", str("WebBookmarkTypeList")}}),
         true},
        {"version 2", emptyRoot({{"WebBookmarkFileVersion", PlistValue::fromInteger(2)}}), false},
        {"version as a real", emptyRoot({{"WebBookmarkFileVersion", PlistValue::fromReal(1)}}), false},
        {"version missing", emptyRoot({}, "WebBookmarkFileVersion"), false},
        {"an extra key", emptyRoot({{"Extra", str("x")}}), false},
        {"type as a number", emptyRoot({{"WebBookmarkType", PlistValue::fromInteger(1)}}), false},
        {"another type", emptyRoot({{"WebBookmarkType", str("WebBookmarkTypeLeaf")}}), false},
        {"empty root", dict({}), false},
    };
    // Each case rewrites the same file, so the read and the load both see only that case's root.
    for (const Case& c : cases) {
        writeRoot(c.root);
        if (c.valid) {
            EXPECT_TRUE(PlistBridge(path()).readBookmarks().empty()) << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { PlistBridge(path()).readBookmarks(); }),
                      BookmarkBridgeError::Case::decodingFailed)
                << c.name;
        }
        // Changes get the dictionary whatever it holds.
        EXPECT_EQ(PlistValue(PlistBridge(path()).loadPlistDictionary()), c.root) << c.name;
    }
}

TEST_F(PlistBridgeTest, DamagedContentTable) {
    // A valid binary file whose prefixes below serve as truncated input.
    const std::string binary = BinaryPropertyList::write(dict(
        {{"Children", list({leaf({{"WebBookmarkUUID", str("A")}, {"URLString", str("https://a/")}})})}}));
    // A valid XML property list; the damaged cases cut it or change it in place.
    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Children</key>"
        "<array><dict><key>Title</key><string>x</string></dict></array></dict></plist>\n";
    // Cause for a dictionary root that lacks "Children" and is not the valid empty form checked in
    // ValidEmptyFileTable.
    const std::string withoutChildren =
        "is a property list without \"Children\" that is not an empty bookmarks file";
    struct Case {
        const char* name;
        std::string bytes;
        bool loadThrowsParserError;
        // What the read says is wrong, after the file's path.
        std::string cause;
    };
    // Parse failures (empty, not a property list, cut short, damaged) make loadPlistDictionary
    // throw PropertyListError. Structural problems fail only the read, except an array root, which
    // the load also rejects as decodingFailed. A date for February 30 counts as damage, not a
    // date.
    const Case cases[] = {
        {"empty", "", true, "is empty"},
        {"not a property list", "= hello;", true, "is not a property list"},
        {"a line of text", "This is not a bookmarks file.\n", true, "is not a property list"},
        {"white space", " \n\n", true, "is not a property list"},
        {"text that breaks off", "{ Children = ( { Title = x; }", true, "is cut short"},
        {"truncated binary", binary.substr(0, 20), true, "is cut short"},
        {"binary cut in half", binary.substr(0, binary.size() / 2), true, "is cut short"},
        {"binary without its last byte", binary.substr(0, binary.size() - 1), true, "is cut short"},
        {"XML cut in half", xml.substr(0, xml.size() / 2), true, "is cut short"},
        {"XML damaged within", std::string(xml).replace(xml.find("<array>"), 7, "<arrey>"), true,
         "is a damaged property list"},
        {"XML with a date that names no day",
         std::string(xml).replace(xml.find("<string>x</string>"), 18, "<date>2001-02-30T00:00:00Z</date>"),
         true, "is a damaged property list"},
        {"root is an array", BinaryPropertyList::write(list({})), false,
         "is a property list without a dictionary at its root"},
        {"Children is a string", BinaryPropertyList::write(dict({{"Children", str("x")}})), false,
         "is a property list whose \"Children\" is not a list of items"},
        {"Children holds a non-dictionary",
         BinaryPropertyList::write(dict({{"Children", list({leaf({}), str("x")})}})), false,
         "is a property list whose \"Children\" is not a list of items"},
        {"no Children", BinaryPropertyList::write(dict({{"Title", str("x")}})), false, withoutChildren},
    };
    for (const Case& c : cases) {
        dir_.write("Bookmarks.plist", c.bytes);
        EXPECT_EQ(errorOf([&] { PlistBridge(path()).readBookmarks(); }),
                  BookmarkBridgeError::Case::decodingFailed)
            << c.name;
        EXPECT_EQ(readCause(), c.cause) << c.name;
        // Load behaviour follows the same three groups as the case table.
        if (c.loadThrowsParserError) {
            EXPECT_THROW(PlistBridge(path()).loadPlistDictionary(), PropertyListError) << c.name;
        } else if (std::string_view(c.name) == "root is an array") {
            EXPECT_EQ(errorOf([&] { PlistBridge(path()).loadPlistDictionary(); }),
                      BookmarkBridgeError::Case::decodingFailed);
        } else {
            EXPECT_NO_THROW(PlistBridge(path()).loadPlistDictionary()) << c.name;
        }
    }
}

// The root node always has id "root____", type folder and an empty title, with no parent or index.
// Its JSON leaves those absent fields out but keeps an empty "children".
TEST_F(PlistBridgeTest, EmptyChildrenGiveTheRootWithoutChildren) {
    auto tree = read(dict({{"Children", list({})}}));
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0], node("root____", "folder", "", std::nullopt, std::nullopt));
    EXPECT_EQ(serializeJson(tree[0].toJson()),
              R"({"id":"root____","type":"folder","title":"","children":[]})");
}

// Of six top-level items, the proxy, the unknown type, the untyped item and the folder whose
// ShouldOmitFromUI is boolean true are skipped. The folder whose flag is the integer 1 is kept,
// because the flag is honoured only as a boolean. Indices count kept items only, so A is 0 and F
// is 1.
TEST_F(PlistBridgeTest, SkippedTopLevelItemsTakeNoIndex) {
    auto nodes = topLevel({
        dict({{"WebBookmarkType", str("WebBookmarkTypeProxy")}, {"Title", str("History")}}),
        leaf({{"WebBookmarkUUID", str("A")}, {"URLString", str("https://a")}}),
        folder({{"WebBookmarkUUID", str("RL")}, {"ShouldOmitFromUI", PlistValue::fromBool(true)}}),
        dict({{"WebBookmarkType", str("Other")}, {"WebBookmarkUUID", str("O")}}),
        dict({{"WebBookmarkUUID", str("untyped")}}),
        folder({{"WebBookmarkUUID", str("F")}, {"ShouldOmitFromUI", PlistValue::fromInteger(1)}}),
    });
    ASSERT_EQ(nodes.size(), 2u);
    BookmarkNode a = node("A", "bookmark", "", "root____", 0);
    a.url = "https://a";
    EXPECT_EQ(nodes[0], a);
    EXPECT_EQ(nodes[1], node("F", "folder", "", "root____", 1));
}

// The same kinds of items are placed at the top level and inside folder F to show where the rules
// diverge.
TEST_F(PlistBridgeTest, TopLevelAndNestedRulesDiffer) {
    PlistValue nested = folder({
        {"WebBookmarkUUID", str("F")},
        {"Children",
         list({
             leaf({{"Title", str("")},
                   {"URIDictionary", dict({{"title", str("Uri")}})},
                   {"WebBookmarkUUID", str("E")}}),
             leaf({{"URIDictionary", dict({{"title", str("T")}})}, {"URLString", str("https://u")}}),
             folder({}),
             folder({{"ShouldOmitFromUI", PlistValue::fromBool(true)},
                     {"Title", str("Shown")},
                     {"Children", list({leaf({{"Title", str("x")}})})}}),
             dict({{"WebBookmarkType", str("WebBookmarkTypeProxy")}}),
             leaf({{"WebBookmarkUUID", str("Last")}, {"Children", list({leaf({})})}}),
         })},
    });
    // Item 1's "Title" and "URLString" are integers, so both are treated as missing.
    auto nodes = topLevel({
        leaf({{"Title", str("")}, {"URIDictionary", dict({{"title", str("Uri")}})}}),
        leaf({{"Title", PlistValue::fromInteger(3)}, {"URLString", PlistValue::fromInteger(4)}}),
        nested,
    });
    ASSERT_EQ(nodes.size(), 3u);
    // Top level: an empty "Title" falls back to the bookmark's title; no generated id.
    EXPECT_EQ(nodes[0].title, "Uri");
    // Without a UUID, a top-level item keeps an empty id.
    EXPECT_EQ(nodes[0].id, "");
    // Wrong-typed values count as missing.
    EXPECT_EQ(nodes[1].title, "");
    EXPECT_EQ(nodes[1].url, std::nullopt);

    const auto& children = *nodes[2].children;
    ASSERT_EQ(children.size(), 5u);
    EXPECT_EQ(children[0].title, "") << "a nested empty title stays empty";
    EXPECT_EQ(children[1].id, "gen-T-https://u");
    EXPECT_EQ(children[2].id, "gen--");
    EXPECT_EQ(children[3].title, "Shown") << "nested items ignore the omit flag";
    ASSERT_EQ(children[3].children->size(), 1u);
    // The grandchild's title "x" and missing URL give "gen-x-".
    EXPECT_EQ((*children[3].children)[0].id, "gen-x-");
    EXPECT_EQ((*children[3].children)[0].parentId, "gen-Shown-") << "children take a generated parent id";
    EXPECT_EQ(children[4].id, "Last");
    EXPECT_EQ(children[4].index, 4) << "the skipped proxy takes no index";
    EXPECT_EQ(children[4].children, std::nullopt) << "a bookmark never has children";
    for (const BookmarkNode& child : children) {
        EXPECT_EQ(child.parentId, "F");
    }
}

// A missing "Children", a string "Children" or a list holding a non-dictionary all give a folder
// an empty children vector, never absent children. At the top level, the same non-dictionary makes
// the whole read fail, as in DamagedContentTable.
TEST_F(PlistBridgeTest, FolderChildrenOfTheWrongTypeAreNoChildren) {
    auto nodes = topLevel({
        folder({{"WebBookmarkUUID", str("A")}}),
        folder({{"WebBookmarkUUID", str("B")}, {"Children", str("x")}}),
        folder({{"WebBookmarkUUID", str("C")}, {"Children", list({leaf({}), str("x")})}}),
    });
    ASSERT_EQ(nodes.size(), 3u);
    for (const BookmarkNode& folderNode : nodes) {
        ASSERT_TRUE(folderNode.children.has_value()) << folderNode.id;
        EXPECT_TRUE(folderNode.children->empty()) << folderNode.id;
    }
}

TEST_F(PlistBridgeTest, BinaryAndXmlFixturesReadToTheSameTree) {
    PlistBridge binary(quorvane::testing::fixturesDirectory() / "plist/generated-60.bplist");
    PlistBridge xml(quorvane::testing::fixturesDirectory() / "plist/generated-60.xml");
    // The binary and XML fixtures hold the same content, so the trees must compare equal.
    auto tree = binary.readBookmarks();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree, xml.readBookmarks());
    // The History proxy and the omitted reading list are not shown.
    ASSERT_EQ(tree[0].children->size(), 2u);
    EXPECT_EQ((*tree[0].children)[0].title, "BookmarksBar");
    EXPECT_EQ((*tree[0].children)[1].title, "BookmarksMenu");

    PlistBridge plistlib(quorvane::testing::fixturesDirectory() / "plist/bookmarks.plistlib.xml");
    auto small = plistlib.readBookmarks();
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(
        serializeJson(BookmarkNode::toJson(small)),
        R"([{"id":"root____","type":"folder","title":"","children":[)"
        R"({"id":"BAR","type":"folder","title":"BookmarksBar","children":[)"
        R"({"id":"B-1","type":"bookmark","title":"Café","url":"https://example.com/1","parentId":"BAR","index":0},)"
        R"({"id":"gen--https://example.com/2","type":"bookmark","title":"","url":"https://example.com/2","parentId":"BAR","index":1},)"
        R"({"id":"gen--","type":"folder","title":"","children":[],"parentId":"BAR","index":2}],"parentId":"root____","index":0},)"
        R"({"id":"B-3","type":"bookmark","title":"Top","url":"https://example.com/3","parentId":"root____","index":1}]}])");
}

TEST_F(PlistBridgeTest, AnOldStyleTextFileReadsAsItsBinaryTwin) {
    // Reads the fixture bytes unchanged; the dereference assumes the fixture exists.
    const std::string text = *readWholeFile(fixturesDirectory() / "plist/two-bookmarks.text.plist");
    const PlistValue twin = twoBookmarksTextTwin();
    dir_.write("Bookmarks.plist", text);
    const auto fromText = PlistBridge(path()).readBookmarks();
    // The text file loads to exactly the twin dictionary, version string "1" and data value
    // included.
    EXPECT_EQ(PlistBridge(path()).loadPlistDictionary(), *twin.dictionary());
    writeRoot(twin);
    const auto fromBinary = PlistBridge(path()).readBookmarks();
    ASSERT_EQ(fromText.size(), 1u);
    EXPECT_EQ(fromText, fromBinary);
    // The cache is written from the tree: the same tree, the same cache.
    EXPECT_EQ(serializeJson(BookmarkNode::toJson(fromText)), serializeJson(BookmarkNode::toJson(fromBinary)));
    // The second bookmark has no UUID, so its id is built from its URIDictionary title and URL.
    EXPECT_EQ((*(*fromText[0].children)[0].children)[1].id, "gen-Two-https://example.com/2");
}

TEST(BookmarkNodeTest, JsonFormRoundTripsAndLeavesAbsentFieldsOut) {
    // Every optional field is set, including a fractional dateAdded, so the round trip covers them
    // all.
    BookmarkNode bookmark{"B", "bookmark", "T"};
    bookmark.url = "https://x";
    bookmark.parentId = "F";
    bookmark.dateAdded = 1700000000123.5;
    bookmark.index = 2;
    EXPECT_EQ(BookmarkNode::fromJson(bookmark.toJson()), bookmark);
    EXPECT_FALSE(bookmark.toJson().contains("children"));

    // A numeric "url" and a non-integer "index" are dropped to absent rather than rejecting the
    // node; nested children are still parsed.
    auto read = BookmarkNode::fromJson(*parseJson(
        R"({"id":"F","type":"folder","title":"t","url":5,"index":1.5,"children":[{"id":"c","type":"bookmark","title":""}]})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url, std::nullopt);
    EXPECT_EQ(read->index, std::nullopt);
    ASSERT_TRUE(read->children);
    EXPECT_EQ(read->children->at(0).id, "c");
    // A missing id, a non-string id or a non-object input makes fromJson return nothing.
    for (const char* broken :
         {R"({"type":"folder","title":""})", R"({"id":1,"type":"folder","title":""})", "[]"}) {
        EXPECT_FALSE(BookmarkNode::fromJson(*parseJson(broken))) << broken;
    }
}

TEST(BookmarkNodeTest, TextsCompareByCanonicalEquivalence) {
    // "é" written as one code point and as "e" plus a combining accent compare equal. Changing the
    // index alone makes the nodes unequal, so the field comparison is still checked.
    BookmarkNode composed{"A", "bookmark", "Caf\u00e9"};
    BookmarkNode decomposed{"A", "bookmark", "Cafe\u0301"};
    EXPECT_EQ(composed, decomposed);
    decomposed.index = 0;
    EXPECT_NE(composed, decomposed);
}

TEST(BookmarkBridgeErrorTest, CodesAndBothTextStyles) {
    struct Case {
        BookmarkBridgeError error;
        int code;
        std::string caseText;
    };
    // Codes run from 0 for scriptFailed to 4 for itemNotFound. Only scriptFailed carries a
    // message, quoted and escaped in its case text.
    const Case cases[] = {
        {BookmarkBridgeError::scriptFailed("boom \"x\""), 0, R"(scriptFailed("boom \"x\""))"},
        {BookmarkBridgeError::permissionDenied(), 1, "permissionDenied"},
        {BookmarkBridgeError::safariNotRunning(), 2, "safariNotRunning"},
        {BookmarkBridgeError::decodingFailed(), 3, "decodingFailed"},
        {BookmarkBridgeError::itemNotFound(), 4, "itemNotFound"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.caseDescription(), c.caseText);
        // scriptFailed describes itself with its own message. Every other case uses the generic
        // description for the "Quorvane.BookmarkBridgeError" domain and its code.
        if (c.code == 0) {
            EXPECT_EQ(c.error.description(), "boom \"x\"");
        } else {
            EXPECT_EQ(c.error.description(), genericErrorDescription("Quorvane.BookmarkBridgeError", c.code));
        }
        // what() returns the same text as description().
        EXPECT_STREQ(c.error.what(), c.error.description().c_str());
    }
}

TEST(PlistBridgeGeneratedTest, LargeGeneratedFileReadsEveryBookmark) {
    quorvane::testing::TempDir dir;
    // Seed 5 makes the generated file the same on every run, so the count below is fixed.
    PlistValue root = tools::BookmarkFileGenerator(2000, 5).generate();
    dir.write("B.plist", BinaryPropertyList::write(root));
    auto tree = PlistBridge(dir / "B.plist").readBookmarks();
    ASSERT_EQ(tree.size(), 1u);
    std::size_t bookmarks = 0;
    // Recursive walk that counts nodes of type "bookmark" in every folder.
    std::function<void(const BookmarkNode&)> count = [&](const BookmarkNode& n) {
        bookmarks += n.type == "bookmark" ? 1 : 0;
        for (const BookmarkNode& child : n.children.value_or(std::vector<BookmarkNode>{})) {
            count(child);
        }
    };
    count(tree[0]);
    // Everything but the reading list (a tenth) is shown.
    EXPECT_EQ(bookmarks, 1800u);
}

// A demo library must show whole: a top-level folder without an id is left
// out with everything below it. Only when asked does the generator make such
// folders, and asking changes nothing else in the library.
TEST(PlistBridgeGeneratedTest, GeneratedFoldersHaveIdsUnlessAskedOtherwise) {
    // Counts, across seeds 1 to 10, the folders whose UUID was removed; at least one is needed for
    // the test to say anything.
    std::size_t foldersLeftWithoutId = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        // Two generators with the same arguments; the second is only asked for folders without
        // ids.
        PlistValue whole = tools::BookmarkFileGenerator(300, seed).generate();
        const PlistValue damaged = tools::BookmarkFileGenerator(300, seed).foldersWithoutIds().generate();
        // Takes the id off each folder of `whole` that lacks it in `damaged`.
        std::function<void(PlistValue&, const PlistValue&)> strip = [&](PlistValue& mine, const PlistValue& other) {
            PlistDictionary* item = mine.dictionary();
            const PlistDictionary* otherItem = other.dictionary();
            // An ASSERT inside the lambda returns from this call only; the failure is still
            // recorded.
            ASSERT_TRUE(item != nullptr && otherItem != nullptr);
            const PlistValue* type = item->find("WebBookmarkType");
            // Every folder of the whole library must have a UUID.
            if (type != nullptr && type->string() == "WebBookmarkTypeList") {
                ASSERT_TRUE(item->contains("WebBookmarkUUID")) << "seed " << seed;
                if (!otherItem->contains("WebBookmarkUUID")) {
                    item->erase("WebBookmarkUUID");
                    ++foldersLeftWithoutId;
                }
            }
            PlistValue* children = item->find("Children");
            const PlistValue* otherChildren = otherItem->find("Children");
            // Recurses only when both items have "Children" of equal length. Any other difference
            // is left in place, so the final comparison catches it.
            if (children != nullptr && otherChildren != nullptr &&
                children->array()->size() == otherChildren->array()->size()) {
                for (std::size_t i = 0; i < children->array()->size(); ++i) {
                    strip((*children->array())[i], (*otherChildren->array())[i]);
                }
            }
        };
        strip(whole, damaged);
        // After the stripping, the two libraries must be identical, proving that removing ids was
        // the only change.
        EXPECT_EQ(whole, damaged) << "seed " << seed;
    }
    EXPECT_GT(foldersLeftWithoutId, 0u);
}
