/*
 * Tests SafariJoinAdapter::getAllFolders, which joins Safari tree folders, the folder metadata
 * and, when a derivation needs it, the bookmark metadata into JoinedFolder records. Tree folders
 * come first in tree order, then the sync root, then cloud folders sorted by name, then the fixed
 * "default" and "trash" folders. deriveChildRefs and orderChildren are checked on hand-built
 * records from makeFolder and makeBookmark, and getRootFolders on records from a real adapter.
 * AppGroupReadStats counts file reads to show when bookmark metadata gets loaded.
 */
#include "JoinTestSupport.hpp"
#include "Storage/AppGroupReadStats.hpp"

namespace quorvane::testing {
namespace {

using fixtures::bookmarkNode;
using fixtures::folderNode;
using fixtures::safariTree;

class SafariJoinAdapterFoldersTest : public JoinTest {
  protected:
    // A new adapter per call, so nothing carries over between reads.
    std::vector<JoinedFolder> folders() { return makeAdapter().getAllFolders(); }
};

TEST_F(SafariJoinAdapterFoldersTest, EmptyTreeStillGivesTheFixedFolders) {
    // Even with an empty tree the sync root and the two fixed folders appear, with the cloud
    // folder "c" placed between them.
    container.tree(json::array{});
    container.folderMetadata(*parseJson(R"({"c": {"name": "Cloud", "cloudSourceDeviceId": "d"}})"));
    const auto all = folders();
    EXPECT_EQ(idsOf(all), (std::vector<std::string>{kSyncRoot, "c", "default", "trash"}));
    const JoinedFolder& root = all[0];
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(root.itemCount, 0);
    EXPECT_TRUE(root.isSyncRoot);
    for (const char* id : {"default", "trash"}) {
        const JoinedFolder& fixed = findById(all, id);
        EXPECT_TRUE(fixed.children.empty());
        EXPECT_EQ(fixed.itemCount, 0);
        // The fixed folders get the default colour and manual sort order and have no parent.
        EXPECT_EQ(fixed.color, "#6c757d");
        EXPECT_EQ(fixed.sortOrder, "manual");
        EXPECT_FALSE(fixed.parentId);
        EXPECT_EQ(fixed.syncSourceId, "");
    }
    EXPECT_EQ(findById(all, "default").name, "Quorvane Root");
    EXPECT_EQ(findById(all, "trash").name, "Trash");
}

TEST_F(SafariJoinAdapterFoldersTest, SafariFolderNamesMapOnlyWhenExact) {
    // Only the exact titles "BookmarksBar" and "BookmarksMenu" are renamed; other spacing or case,
    // a trailing space and an empty title pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"BookmarksBar", "Favorites"},      {"BookmarksMenu", "Bookmarks Menu"},
        {"Bookmarks Bar", "Bookmarks Bar"}, {"bookmarksbar", "bookmarksbar"},
        {"BookmarksBar ", "BookmarksBar "}, {"", ""},
    };
    json::array nested;
    json::array top;
    int n = 0;
    for (const auto& [title, name] : cases) {
        // Every depth maps the same way.
        nested.push_back(folderNode("n" + std::to_string(n), title));
        top.push_back(folderNode("t" + std::to_string(n++), title));
    }
    // The same titles sit again one level down under "holder", so the mapping is checked at depth
    // too.
    top.push_back(folderNode("holder", "Holder", std::move(nested)));
    container.tree(safariTree(std::move(top)));
    const auto all = folders();
    n = 0;
    for (const auto& [title, name] : cases) {
        for (const std::string prefix : {"t", "n"}) {
            const JoinedFolder& folder = findById(all, prefix + std::to_string(n));
            EXPECT_EQ(folder.name, name) << title;
            // plistRawTitle always keeps the title exactly as it was in the tree.
            EXPECT_EQ(folder.plistRawTitle, title);
        }
        ++n;
    }
}

TEST_F(SafariJoinAdapterFoldersTest, TreeFoldersLevelsParentsAndCoreFlags) {
    container.tree(safariTree({folderNode("A", "A",
                                          {folderNode("A1", "A1", {folderNode("A11", "A11")}),
                                           bookmarkNode("b", "b", "https://b/")}),
                               bookmarkNode("top", "top", "https://top/")}));
    const auto all = folders();
    // Tree folders precede the sync root, and a folder's own children precede its next sibling.
    EXPECT_EQ(idsOf(all), (std::vector<std::string>{"A", "A1", "A11", kSyncRoot, "default", "trash"}));
    const JoinedFolder& a = all[0];
    // level counts from the sync root at 0, and only folders directly under the root are core
    // folders.
    EXPECT_EQ(a.level, 1);
    EXPECT_EQ(a.parentId, kSyncRoot);
    EXPECT_TRUE(a.isCoreFolder);
    // children lists folders and bookmarks in tree order, childIds lists only the folders, and
    // itemCount counts both.
    EXPECT_EQ(refsOf(a.children), (std::vector<std::string>{"folder:A1", "bookmark:b"}));
    EXPECT_EQ(texts(a.childIds), (std::vector<std::string>{"A1"}));
    EXPECT_EQ(a.itemCount, 2);
    EXPECT_EQ(a.syncSourceId, kLocalSource);
    EXPECT_EQ(a.syncSourceName, "safari");
    EXPECT_EQ(referenceJson(a.externalRefs, kLocalSource),
              R"({"type":"folder","externalId":"A","externalParentId":")" + std::string(kSyncRoot) +
                  R"(","lastKnownTitle":"A"})");
    const JoinedFolder& a1 = all[1];
    EXPECT_EQ(a1.level, 2);
    EXPECT_EQ(a1.parentId, "A");
    EXPECT_FALSE(a1.isCoreFolder);
    EXPECT_EQ(all[2].level, 3);
    const JoinedFolder& root = all[3];
    EXPECT_EQ(refsOf(root.children), (std::vector<std::string>{"folder:A", "bookmark:top"}));
    EXPECT_EQ(texts(root.childIds), (std::vector<std::string>{"A"}));
    EXPECT_EQ(root.itemCount, 2);
    EXPECT_EQ(root.level, 0);
}

TEST_F(SafariJoinAdapterFoldersTest, SyncRootEntryDressesTheRootAndIsNeverACloudFolder) {
    container.tree(safariTree({}));
    // A metadata entry for the sync root may style it but cannot rename it, give it a device, a
    // parent or a source, or make it a cloud folder.
    container.folderMetadata(*parseJson(std::string(R"({")") + kSyncRoot + R"(": {
        "name": "ignored", "color": "#010203", "description": "Mine", "starred": true, "starredOrder": 2,
        "icon": "star", "sortOrder": "alpha", "dateCreated": 10, "dateModified": 20, "shareUrl": "s",
        "shareCollectionId": "sc", "shareCreatedAt": 30, "shareIncludesAnnotations": true, "aiSummary": "ai",
        "aiTags": ["x"], "perSourceSync": {"p": 1}, "cloudSourceDeviceId": "dev", "isCloudSyncRoot": true,
        "syncSourceId": "other", "syncSourceName": "Other"}})"));
    const auto all = folders();
    EXPECT_EQ(idsOf(all), (std::vector<std::string>{kSyncRoot, "default", "trash"}));
    const JoinedFolder& root = all[0];
    EXPECT_EQ(root.name, "Mac Safari");
    EXPECT_EQ(root.color, "#010203");
    EXPECT_EQ(root.description, "Mine");
    EXPECT_TRUE(root.starred);
    EXPECT_EQ(root.starredOrder, 2);
    EXPECT_EQ(root.icon, "star");
    EXPECT_EQ(root.sortOrder, "alpha");
    EXPECT_EQ(root.dateCreated, 10);
    EXPECT_EQ(root.dateModified, 20);
    EXPECT_EQ(root.shareUrl, "s");
    EXPECT_EQ(root.shareCollectionId, "sc");
    EXPECT_EQ(root.shareCreatedAt, 30);
    EXPECT_TRUE(root.shareIncludesAnnotations);
    EXPECT_EQ(root.aiSummary, "ai");
    EXPECT_EQ(texts(root.aiTags), (std::vector<std::string>{"x"}));
    EXPECT_EQ(serializeJson(root.perSourceSync), R"({"p":1})");
    EXPECT_FALSE(root.cloudSourceDeviceId);
    EXPECT_FALSE(root.isCloudSyncRoot);
    EXPECT_TRUE(root.isSyncRoot);
    EXPECT_FALSE(root.isCloudOrigin);
    EXPECT_EQ(root.syncSourceId, kLocalSource);
    // The source name stays "Mac Safari" even though the entry sets "Other".
    EXPECT_EQ(root.syncSourceName, "Mac Safari");
    EXPECT_TRUE(root.externalRefs.empty());
    EXPECT_FALSE(root.parentId);
}

TEST_F(SafariJoinAdapterFoldersTest, SyncRootDefaultsAndFractionalDates) {
    container.tree(safariTree({folderNode("T", "T")}));
    // Each of the sync root, a tree folder and a cloud folder gets the fractional date 1.5.
    container.folderMetadata(*parseJson(std::string(R"({")") + kSyncRoot + R"(": {"dateModified": 1.5},
        "T": {"dateModified": 1.5, "dateCreated": 4},
        "C": {"cloudSourceDeviceId": "d", "dateModified": 1.5}})"));
    const auto all = folders();
    const JoinedFolder& root = findById(all, kSyncRoot);
    EXPECT_EQ(root.description, "Local browser bookmarks");
    // With no usable dates the sync root gets kNow for both, and the description falls back to its
    // default text.
    EXPECT_EQ(root.dateCreated, kNow);
    EXPECT_EQ(root.dateModified, kNow);
    // A fractional date is rejected and becomes 0 for tree and cloud folders, while the whole 4
    // passes.
    EXPECT_EQ(findById(all, "T").dateModified, 0);
    EXPECT_EQ(findById(all, "T").dateCreated, 4);
    EXPECT_EQ(findById(all, "C").dateModified, 0);
}

TEST_F(SafariJoinAdapterFoldersTest, TreeFolderMetadata) {
    container.tree(safariTree({folderNode("T", "T")}));
    // An empty syncSourceId falls back to local while a non-empty name is taken; a numeric color
    // and mixed aiTags fall back to defaults, and 1.0 counts as a whole starredOrder.
    container.folderMetadata(*parseJson(R"({"T": {"syncSourceId": "", "syncSourceName": "N",
        "isCloudSyncRoot": true, "cloudSourceDeviceId": "dev", "color": 5, "aiTags": ["a", 2], "starredOrder": 1.0}})"));
    const JoinedFolder t = folders().front();
    EXPECT_EQ(t.syncSourceId, kLocalSource);
    EXPECT_EQ(t.syncSourceName, "N");
    EXPECT_TRUE(t.isCloudSyncRoot);
    EXPECT_EQ(t.cloudSourceDeviceId, "dev");
    EXPECT_EQ(t.color, "#6c757d");
    EXPECT_TRUE(t.aiTags.empty());
    EXPECT_EQ(t.starredOrder, 1);
    // A device id and the cloud sync root flag from metadata do not make a tree folder cloud
    // origin.
    EXPECT_FALSE(t.isCloudOrigin);
}

TEST_F(SafariJoinAdapterFoldersTest, CloudFoldersStoredOrDerivedChildren) {
    container.tree(safariTree({bookmarkNode("tb", "tb", "https://tb/")}));
    // Cloud folders either keep a stored children list or derive one; "root" stores [1], an entry
    // with no type or id, and so gets its children derived.
    container.folderMetadata(*parseJson(R"({
        "stored": {"name": "Stored", "cloudSourceDeviceId": "d", "parentFolderId": "root",
                   "children": [{"type": "bookmark", "id": "x"}, {"type": "folder"}, {"type": "note", "id": "n"},
                                {"type": "folder", "id": "kid-b"}]},
        "root": {"name": "Device", "cloudSourceDeviceId": "d", "isCloudSyncRoot": true, "children": [1]},
        "kid-b": {"name": "b kid", "cloudSourceDeviceId": "d", "parentFolderId": "root"},
        "kid-a": {"name": "A kid", "cloudSourceDeviceId": "d", "parentFolderId": "root", "children": []},
        "kid-n": {"name": "num", "cloudSourceDeviceId": "d", "parentFolderId": 3}
    })"));
    container.bookmarkMetadata(*parseJson(R"({
        "cb2": {"name": "2", "url": "https://2/", "cloudSourceDeviceId": "d", "parentFolderId": "root"},
        "cb1": {"name": "1", "url": "https://1/", "cloudSourceDeviceId": "d", "parentFolderId": "root"},
        "gone": {"name": "0", "url": "https://0/", "cloudSourceDeviceId": "d", "parentFolderId": "root",
                 "status": "trashed"},
        "nourl": {"name": "0", "cloudSourceDeviceId": "d", "parentFolderId": "root"},
        "tb": {"cloudSourceDeviceId": "d", "url": "https://tb/", "parentFolderId": "root"}
    })"));
    const auto all = folders();
    // Cloud folders sort by name ignoring case: "A kid", "b kid", "Device", "num", "Stored".
    EXPECT_EQ(idsOf(all), (std::vector<std::string>{kSyncRoot, "kid-a", "kid-b", "root", "kid-n", "stored",
                                                    "default", "trash"}));
    const JoinedFolder& stored = findById(all, "stored");
    // The stored list keeps the order and the "note" type, and drops only the folder entry that
    // has no id.
    EXPECT_EQ(refsOf(stored.children), (std::vector<std::string>{"bookmark:x", "note:n", "folder:kid-b"}));
    EXPECT_EQ(texts(stored.childIds), (std::vector<std::string>{"kid-b"}));
    EXPECT_EQ(stored.itemCount, 3);
    EXPECT_EQ(stored.parentId, "root");
    EXPECT_TRUE(stored.isCloudOrigin);
    // Cloud folders report level 0 whatever their parent.
    EXPECT_EQ(stored.level, 0);
    const JoinedFolder& root = findById(all, "root");
    // Derived children: child folders by name, then cloud bookmarks; "gone" (trashed), "nourl" and
    // "tb", which is a tree bookmark, are left out.
    EXPECT_EQ(refsOf(root.children),
              (std::vector<std::string>{"folder:kid-a", "folder:kid-b", "folder:stored", "bookmark:cb1",
                                        "bookmark:cb2"}));
    EXPECT_EQ(texts(root.childIds), (std::vector<std::string>{"kid-a", "kid-b", "stored"}));
    EXPECT_EQ(root.itemCount, 5);
    EXPECT_TRUE(root.isCloudSyncRoot);
    EXPECT_FALSE(root.parentId);
    EXPECT_EQ(referenceJson(root.externalRefs, "cloud-d"),
              R"({"type":"folder","externalId":"root","externalParentId":null,"lastKnownTitle":"Device"})");
    // A numeric parentFolderId gives no parent, so "kid-n" also does not appear among root's
    // children.
    EXPECT_FALSE(findById(all, "kid-n").parentId);
}

TEST_F(SafariJoinAdapterFoldersTest, BookmarkMetadataIsReadOnlyWhenADerivationNeedsIt) {
    container.tree(safariTree({}));
    container.bookmarkMetadata(json::object{});
    container.folderMetadata(
        *parseJson(R"({"c": {"cloudSourceDeviceId": "d", "children": [{"type": "folder", "id": "x"}]}})"));
    SafariJoinAdapter adapter = makeAdapter();
    auto before = AppGroupReadStats::snapshot();
    adapter.getAllFolders();
    // Two reads when nothing needs deriving.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount - before.readCount, 2);

    container.folderMetadata(
        *parseJson(R"({"c": {"cloudSourceDeviceId": "d"}, "e": {"cloudSourceDeviceId": "d"}})"));
    // The adapter was made before this change, so the new folder metadata has to reach its
    // directory.
    container.writeTo(dir.path());
    before = AppGroupReadStats::snapshot();
    adapter.getAllFolders();
    // The third read is the bookmark metadata, and it is read once even though two folders need
    // it.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount - before.readCount, 3);
}

// --- Child lists ---

ChildRef folderRef(std::string id) {
    // Short builders for ChildRef values from a type and an id.
    return ChildRef{"folder", std::move(id)};
}
ChildRef bookmarkRef(std::string id) {
    return ChildRef{"bookmark", std::move(id)};
}

class SafariJoinAdapterChildRefsTest : public JoinTest {};

TEST_F(SafariJoinAdapterChildRefsTest, RuleTable) {
    // The sync root comes out folders first and without its note, while "T" keeps its stored order
    // and its note and then appends folder "C" and cloud bookmark "toT"; both keep the unknown
    // "ghost" and drop the trashed "old".
    const std::vector<JoinedFolder> folders{
        makeFolder(kSyncRoot, {bookmarkRef("live"), folderRef("T"), bookmarkRef("old"), ChildRef{"note", "n"},
                               bookmarkRef("ghost")}),
        makeFolder("T", {bookmarkRef("old"), bookmarkRef("ghost"), ChildRef{"note", "n"}, folderRef("sub"),
                         bookmarkRef("live")}),
        makeFolder("C", {bookmarkRef("cb1"), bookmarkRef("missing")}, true, "T"),
        makeFolder("C2", {}, true, ""),
        makeFolder("default", {bookmarkRef("ignored")}),
        makeFolder("trash", {bookmarkRef("ignored")}),
        makeFolder("empty", {}),
    };
    const std::vector<JoinedBookmark> bookmarks{
        makeBookmark("live", {"T"}),
        makeBookmark("old", {"T"}, "trashed"),
        makeBookmark("cb1", {"C"}, "active", true),
        makeBookmark("cb2", {"C"}, "active", true),
        makeBookmark("toT", {"T"}, "active", true),
        makeBookmark("noFolder", {}, "active", true),
        makeBookmark("emptyFolder", {""}, "active", true),
        makeBookmark("cloudTrashed", {"C"}, "trashed", true),
        makeBookmark("noUrl", {"C"}, "active", true, ""),
        makeBookmark("z", {"trash"}, "trashed"),
    };
    // Cloud folder "C" drops "missing" and gains "cb2" but not its trashed or url-less bookmarks;
    // "default" and "trash" ignore their stored lists and collect folderless and trashed bookmarks
    // instead.
    const ChildRefMap result = makeAdapter().deriveChildRefs(folders, bookmarks);
    const std::pair<std::string, std::vector<std::string>> expected[] = {
        {kSyncRoot, {"folder:T", "bookmark:live", "bookmark:ghost"}},
        {"T", {"bookmark:ghost", "note:n", "folder:sub", "bookmark:live", "folder:C", "bookmark:toT"}},
        {"C", {"bookmark:cb1", "bookmark:cb2"}},
        {"C2", {}},
        {"default", {"bookmark:noFolder", "bookmark:emptyFolder"}},
        {"trash", {"bookmark:old", "bookmark:cloudTrashed", "bookmark:z"}},
        {"empty", {}},
    };
    // Every folder gets an entry, even one with nothing in it.
    EXPECT_EQ(result.size(), std::size(expected));
    for (const auto& [id, refs] : expected) {
        ASSERT_TRUE(result.contains(id)) << id;
        EXPECT_EQ(refsOf(result.at(id)), refs) << id;
    }
}

TEST_F(SafariJoinAdapterChildRefsTest, LaterRecordsWithTheSameIdWin) {
    const std::vector<JoinedFolder> folders{makeFolder("F", {bookmarkRef("a")}),
                                            makeFolder("F", {bookmarkRef("b")})};
    const std::vector<JoinedBookmark> bookmarks{makeBookmark("b", {"F"}, "trashed"),
                                                makeBookmark("b", {"F"})};
    // The second "F" supplies the list, and the later, active "b" is what keeps "bookmark:b" in
    // it.
    const ChildRefMap result = makeAdapter().deriveChildRefs(folders, bookmarks);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(refsOf(result.at("F")), (std::vector<std::string>{"bookmark:b"}));
}

TEST(SafariJoinAdapterOrderChildren, OwnOrderFirstThenTheRest) {
    const JoinedFolder folder =
        makeFolder("P", {folderRef("x"), bookmarkRef("q"), folderRef("y"), folderRef("x")}, true);
    ChildIdsByParent childFolders{{"P", {"y", "z", "x"}}};
    ChildIdsByParent childBookmarks{{"P", {"p"}}};
    // The stored list only orders children found in the maps: "x" and "y" keep their stored order
    // and the repeat of "x" is dropped, the unlisted "z" follows, and "q" is dropped because it is
    // not a known child bookmark.
    EXPECT_EQ(refsOf(SafariJoinAdapter::orderChildren(folder, childFolders, childBookmarks)),
              (std::vector<std::string>{"folder:x", "folder:y", "folder:z", "bookmark:p"}));
    // With empty maps nothing is returned, even though the folder stores refs.
    EXPECT_TRUE(SafariJoinAdapter::orderChildren(folder, {}, {}).empty());
}

TEST_F(SafariJoinAdapterChildRefsTest, RootFolders) {
    // Folders that are neither the sync root nor cloud sync roots give no root folders.
    EXPECT_TRUE(SafariJoinAdapter::getRootFolders({makeFolder("a", {}), makeFolder("b", {})}).empty());
    container.tree(safariTree({folderNode("T", "T", {bookmarkNode("b", "b", "https://b/")})}));
    container.folderMetadata(*parseJson(R"({
        "r2": {"name": "beta", "cloudSourceDeviceId": "d2", "isCloudSyncRoot": true, "color": "#000001",
               "children": [{"type": "folder", "id": "x"}, {"type": "bookmark", "id": "y"}]},
        "r1": {"name": "Alpha", "cloudSourceDeviceId": "d1", "isCloudSyncRoot": true, "starred": true}
    })"));
    // The local sync root comes first, then cloud roots by name: "Alpha" before "beta".
    const auto roots = SafariJoinAdapter::getRootFolders(makeAdapter().getAllFolders());
    ASSERT_EQ(roots.size(), 3u);
    // The number in each root equals its item count in this data: 1 for the local root's "T", 0
    // for r1 and 2 for r2's stored list.
    EXPECT_EQ(roots[0],
              (RootFolder{kSyncRoot, "Mac Safari", "#6c757d", false, 1, true, false, std::nullopt}));
    EXPECT_EQ(roots[1], (RootFolder{"r1", "Alpha", "#6c757d", true, 0, false, true, "d1"}));
    EXPECT_EQ(roots[2], (RootFolder{"r2", "beta", "#000001", false, 2, false, true, "d2"}));
}

}  // namespace
}  // namespace quorvane::testing
