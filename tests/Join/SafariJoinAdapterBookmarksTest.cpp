/*
 * Tests how SafariJoinAdapter::getAllBookmarks joins the Safari bookmark tree with the bookmark
 * metadata into JoinedBookmark records. The JoinTest fixture provides a container that each test
 * fills with a tree and metadata, and writeTo puts changed contents into the directory a live
 * adapter reads. Tree bookmarks come first, dressed by their metadata entries, then metadata-only
 * cloud bookmarks, then trashed ones. Later tests cover the release of files kept during a
 * refresh, matching entries by canonical id and rereading the files on every call.
 */
#include <future>

#include "JoinTestSupport.hpp"
#include "Platform/BackgroundRelease.hpp"

namespace quorvane::testing {
namespace {

using fixtures::bookmarkNode;
using fixtures::folderNode;
using fixtures::safariTree;

class SafariJoinAdapterBookmarksTest : public JoinTest {
  protected:
    // Each call builds a new adapter, so no test here sees data kept from an earlier read.
    std::vector<JoinedBookmark> bookmarks() { return makeAdapter().getAllBookmarks(); }
};

TEST_F(SafariJoinAdapterBookmarksTest, TreeThenCloudThenTrashedEachInItsOrder) {
    // Tree bookmarks keep depth-first tree order: t1, then t2 inside F, then t3.
    container.tree(safariTree({bookmarkNode("t1", "T1", "https://t1/"),
                               folderNode("F", "F", {bookmarkNode("t2", "T2", "https://t2/")}),
                               bookmarkNode("t3", "T3", "https://t3/")}));
    // Entries with no url (cx) or an empty url (ce) yield no record, and the "t2" entry marks a
    // tree bookmark trashed without moving it out of the tree part of the order.
    container.bookmarkMetadata(*parseJson(R"({
        "c2": {"name": "beta", "url": "https://c2/", "cloudSourceDeviceId": "d"},
        "c1": {"name": "Alpha", "url": "https://c1/", "cloudSourceDeviceId": "d"},
        "c0": {"name": "alpha", "url": "https://c0/", "cloudSourceDeviceId": "d"},
        "cx": {"name": "no url", "cloudSourceDeviceId": "d"},
        "ce": {"name": "empty url", "url": "", "cloudSourceDeviceId": "d"},
        "z2": {"name": "Zed", "url": "https://z2/", "status": "trashed"},
        "z1": {"name": "abc", "url": "https://z1/", "status": "trashed"},
        "t2": {"status": "trashed"}
    })"));
    EXPECT_EQ(idsOf(bookmarks()), (std::vector<std::string>{"t1", "t2", "t3", "c0", "c1", "c2", "z1", "z2"}));
}

TEST_F(SafariJoinAdapterBookmarksTest, TreeBookmarkWithoutMetadataGetsTheDefaults) {
    container.tree(safariTree({bookmarkNode("top", "Top", "HTTPS://WWW.Top.example/")}));
    const auto all = bookmarks();
    ASSERT_EQ(all.size(), 1u);
    const JoinedBookmark& b = all[0];
    EXPECT_EQ(b.name, "Top");
    EXPECT_EQ(b.url, "HTTPS://WWW.Top.example/");
    EXPECT_EQ(b.urlKey, "top.example");
    EXPECT_EQ(texts(b.folders), (std::vector<std::string>{kSyncRoot}));
    EXPECT_EQ(b.status, "active");
    EXPECT_FALSE(b.starred);
    EXPECT_TRUE(b.tags.empty());
    EXPECT_EQ(b.notes, "");
    EXPECT_EQ(b.description, "");
    EXPECT_FALSE(b.contentHash);
    EXPECT_EQ(b.dateAdded, 0);
    EXPECT_EQ(b.dateModified, 0);
    EXPECT_FALSE(b.hasCustomIcon);
    EXPECT_FALSE(b.dataUrl);
    EXPECT_FALSE(b.cloudSourceDeviceId);
    EXPECT_EQ(b.syncSourceId, kLocalSource);
    EXPECT_EQ(b.syncSourceName, "safari");
    EXPECT_TRUE(b.perSourceSync.empty());
    EXPECT_FALSE(b.isCloudOrigin);
    ASSERT_EQ(b.externalRefs.size(), 1u);
    // The local reference records the tree parent, here the sync root, with the title and url as
    // last seen.
    EXPECT_EQ(referenceJson(b.externalRefs, kLocalSource),
              R"({"type":"bookmark","externalId":"top","externalParentId":")" + std::string(kSyncRoot) +
                  R"(","lastKnownTitle":"Top","lastKnownUrl":"HTTPS://WWW.Top.example/"})");
}

TEST_F(SafariJoinAdapterBookmarksTest, MetadataFieldsAndTheirDefaultsOnWrongTypes) {
    // Two tree bookmarks share the id "full", so one entry dresses both; "wrong" puts a wrongly
    // typed value in nearly every field.
    container.tree(safariTree({folderNode(
        "F", "F",
        {bookmarkNode("full", "Full", "https://full/"), bookmarkNode("wrong", "Wrong", "https://wrong/"),
         bookmarkNode("full", "Again", "https://again/")})}));
    container.bookmarkMetadata(*parseJson(R"({
        "full": {"status": "trashed", "starred": true, "tags": ["a", "b"], "notes": "n", "description": "d",
                 "contentHash": "h", "dateAdded": 1.0e12, "dateModified": 5, "hasCustomIcon": true,
                 "dataUrl": "data:x", "cloudSourceDeviceId": "dev", "syncSourceId": "src",
                 "syncSourceName": "Src", "perSourceSync": {"k": [1, {"n": null}]}},
        "wrong": {"status": 1, "starred": "yes", "tags": ["a", 1], "notes": null, "contentHash": 3,
                  "dateAdded": 1.5, "dateModified": 1e30, "hasCustomIcon": 1, "syncSourceId": "",
                  "syncSourceName": "", "perSourceSync": [1], "description": "kept"}
    })"));
    const auto all = bookmarks();
    ASSERT_EQ(all.size(), 3u);
    // all[0] and all[2] are the two "full" bookmarks; all[1] is "wrong".
    for (const JoinedBookmark* b : {&all[0], &all[2]}) {
        EXPECT_EQ(texts(b->folders), (std::vector<std::string>{"F"}));
        EXPECT_EQ(b->status, "trashed");
        EXPECT_TRUE(b->starred);
        EXPECT_EQ(texts(b->tags), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(b->notes, "n");
        EXPECT_EQ(b->contentHash, "h");
        // 1.0e12 is a whole number and converts exactly; "wrong" has 1.5 and 1e30, which are
        // rejected and become 0.
        EXPECT_EQ(b->dateAdded, 1'000'000'000'000);
        EXPECT_EQ(b->dateModified, 5);
        EXPECT_TRUE(b->hasCustomIcon);
        EXPECT_EQ(b->dataUrl, "data:x");
        EXPECT_EQ(b->cloudSourceDeviceId, "dev");
        EXPECT_EQ(b->syncSourceId, "src");
        EXPECT_EQ(b->syncSourceName, "Src");
        EXPECT_EQ(serializeJson(b->perSourceSync), R"({"k":[1,{"n":null}]})");
        EXPECT_FALSE(b->isCloudOrigin);
        // The local reference stays local whatever the metadata says.
        EXPECT_TRUE(b->externalRefs.contains(kLocalSource));
    }
    EXPECT_EQ(all[2].name, "Again");
    // Each bad field falls back to its own default alone, so the valid "description" still comes
    // through.
    const JoinedBookmark& wrong = all[1];
    EXPECT_EQ(wrong.status, "active");
    EXPECT_FALSE(wrong.starred);
    // Tags are all or nothing: ["a", 1] gives no tags at all, not just "a".
    EXPECT_TRUE(wrong.tags.empty());
    EXPECT_EQ(wrong.notes, "");
    EXPECT_EQ(wrong.description, "kept");
    EXPECT_FALSE(wrong.contentHash);
    EXPECT_EQ(wrong.dateAdded, 0);
    EXPECT_EQ(wrong.dateModified, 0);
    EXPECT_FALSE(wrong.hasCustomIcon);
    // For tree bookmarks an empty syncSourceId or syncSourceName counts as missing and gets the
    // local default.
    EXPECT_EQ(wrong.syncSourceId, kLocalSource);
    EXPECT_EQ(wrong.syncSourceName, "safari");
    EXPECT_TRUE(wrong.perSourceSync.empty());
}

TEST_F(SafariJoinAdapterBookmarksTest, CloudOnlyBookmarks) {
    container.tree(safariTree({}));
    // Cloud-only entries have no tree node: a text parentFolderId becomes their only folder, an
    // empty one stays as one empty folder, and a number gives no folder.
    container.bookmarkMetadata(*parseJson(R"({
        "c1": {"name": "One", "url": "https://one/", "cloudSourceDeviceId": "dev", "parentFolderId": 7,
               "syncSourceId": "", "status": "archived"},
        "c2": {"name": "Two", "url": "https://two/", "cloudSourceDeviceId": "dev", "parentFolderId": "",
               "syncSourceId": "chrome-1", "syncSourceName": "Chrome"},
        "c3": {"name": "Three", "url": "https://three/", "cloudSourceDeviceId": "dev", "parentFolderId": "P"}
    })"));
    const auto all = bookmarks();
    ASSERT_EQ(all.size(), 3u);
    const JoinedBookmark& one = findById(all, "c1");
    EXPECT_TRUE(one.folders.empty());
    EXPECT_EQ(one.status, "archived");
    // Unlike tree bookmarks, a cloud bookmark keeps an empty syncSourceId and name as they are.
    EXPECT_EQ(one.syncSourceId, "");
    EXPECT_EQ(one.syncSourceName, "");
    EXPECT_TRUE(one.isCloudOrigin);
    EXPECT_EQ(one.cloudSourceDeviceId, "dev");
    // The cloud reference is keyed "cloud-" followed by the device id, and it keeps a numeric
    // parentFolderId as a number.
    ASSERT_TRUE(one.externalRefs.contains("cloud-dev"));
    EXPECT_EQ(
        referenceJson(one.externalRefs, "cloud-dev"),
        R"({"type":"bookmark","externalId":"c1","externalParentId":7,"lastKnownTitle":"One","lastKnownUrl":"https://one/"})");
    const JoinedBookmark& two = findById(all, "c2");
    EXPECT_EQ(texts(two.folders), (std::vector<std::string>{""}));
    EXPECT_EQ(two.syncSourceId, "chrome-1");
    EXPECT_EQ(two.syncSourceName, "Chrome");
    EXPECT_EQ(texts(findById(all, "c3").folders), (std::vector<std::string>{"P"}));
}

TEST_F(SafariJoinAdapterBookmarksTest, CloudReferencesNeedADevice) {
    SafariJoinAdapter adapter = makeAdapter();
    const json::object entry = parseJson(R"({"name": "N", "url": "u"})")->as_object();
    // Without a cloudSourceDeviceId the entry gets no cloud reference at all.
    EXPECT_TRUE(SafariJoinAdapter::cloudBookmarkExternalRefs("x", entry).empty());
    json::object withDevice = entry;
    withDevice["cloudSourceDeviceId"] = "d";
    // The folder variant records no url and a null parent when the entry has no parentFolderId.
    const ReferenceMap refs = SafariJoinAdapter::cloudFolderExternalRefs("x", withDevice);
    EXPECT_EQ(referenceJson(refs, "cloud-d"),
              R"({"type":"folder","externalId":"x","externalParentId":null,"lastKnownTitle":"N"})");
    // A local folder given no parent also records a null externalParentId.
    const ReferenceMap local = adapter.localFolderExternalRefs(folderNode("F", "Title"), std::nullopt);
    EXPECT_EQ(referenceJson(local, kLocalSource),
              R"({"type":"folder","externalId":"F","externalParentId":null,"lastKnownTitle":"Title"})");
}

TEST_F(SafariJoinAdapterBookmarksTest, TrashedBookmarks) {
    container.tree(safariTree({}));
    // A trashed entry lands in "trash" whatever its parentFolderId; its empty device id counts as
    // none and its "other" source is replaced by the local one.
    container.bookmarkMetadata(*parseJson(R"({
        "z": {"name": "Gone", "url": "https://gone/", "status": "trashed", "cloudSourceDeviceId": "",
              "syncSourceId": "other", "starred": true, "parentFolderId": "P", "tags": ["t"]}
    })"));
    const auto all = bookmarks();
    ASSERT_EQ(all.size(), 1u);
    const JoinedBookmark& z = all[0];
    EXPECT_EQ(texts(z.folders), (std::vector<std::string>{"trash"}));
    EXPECT_EQ(z.status, "trashed");
    EXPECT_TRUE(z.starred);
    EXPECT_EQ(texts(z.tags), (std::vector<std::string>{"t"}));
    EXPECT_FALSE(z.cloudSourceDeviceId);
    EXPECT_EQ(z.syncSourceId, kLocalSource);
    EXPECT_EQ(z.syncSourceName, "safari");
    EXPECT_TRUE(z.externalRefs.empty());
    EXPECT_FALSE(z.isCloudOrigin);
    EXPECT_EQ(z.urlKey, "gone");
}

TEST_F(SafariJoinAdapterBookmarksTest, DamagedMetadataGivesDefaultsOnly) {
    // The metadata here is not an object, is cut short, is plain text, or maps ids to non-objects;
    // each must still leave the tree bookmark with its defaults.
    for (const char* metadata : {"[1]", "{\"a\":", "\"text\"", R"({"t":5,"c":"x"})"}) {
        container.tree(safariTree({bookmarkNode("t", "T", "https://t/")}));
        // Writes raw text under the metadata file name instead of going through bookmarkMetadata,
        // so malformed JSON can be stored.
        container.file("storage_quorvane_metadata_bookmarks.json", metadata);
        const auto all = bookmarks();
        ASSERT_EQ(all.size(), 1u) << metadata;
        EXPECT_EQ(all[0].status, "active") << metadata;
    }
}

TEST_F(SafariJoinAdapterBookmarksTest, RecordsDoNotHoldTheParsedDocuments) {
    container.tree(safariTree({bookmarkNode("t", "T", "https://t/")}));
    container.bookmarkMetadata(*parseJson(R"({"t": {"perSourceSync": {"a": [1]}},
        "c": {"url": "https://c/", "cloudSourceDeviceId": "d", "parentFolderId": {"x": [2]}}})"));
    const auto all = bookmarks();
    ASSERT_EQ(all.size(), 2u);
    // Parsed documents live in arenas dropped with the call: what a record keeps is copied out.
    EXPECT_EQ(all[0].perSourceSync.storage().get(), json::storage_ptr().get());
    // A non-text parentFolderId is kept as a JSON value and is copied out the same way.
    const json::value parent = all[1].externalRefs.at("cloud-d").externalParentId.toJson();
    EXPECT_EQ(parent.storage().get(), json::storage_ptr().get());
    EXPECT_EQ(serializeJson(parent), R"({"x":[2]})");
}

// What one refresh reads twice is kept only until the refresh ends: released,
// the adapter holds nothing of the files, the records it gave outlive what
// it kept, and the next call reads the files again.
TEST_F(SafariJoinAdapterBookmarksTest, ReleasedFilesLeaveTheRecordsAndAreReadAgain) {
    container.tree(safariTree({folderNode("F", "F", {bookmarkNode("a", "A", "https://a/")})}));
    container.bookmarkMetadata(*parseJson(R"({"a": {"starred": true}, "c": {"name": "C",
        "url": "https://c/", "cloudSourceDeviceId": "d"}})"));
    // Writes to the directory the adapter reads, so later rewrites reach this same adapter.
    container.writeTo(dir.path());
    SafariJoinAdapter adapter = makeAdapter();
    const auto first = adapter.getAllBookmarks();
    const auto folders = adapter.getAllFolders();
    HeldBytes kept;
    // After both calls the adapter holds file data it read during the refresh.
    adapter.countKeptBytes(kept);
    EXPECT_GT(kept.total(), 0u);

    adapter.releaseKeptFiles();
    std::promise<void> released;
    // The release finishes on a background thread; waiting for a task posted after it is how the
    // test knows the release has run.
    runOnReleaseThread([&released] { released.set_value(); });
    released.get_future().wait();
    HeldBytes none;
    adapter.countKeptBytes(none);
    EXPECT_EQ(none.total(), 0u);
    // The records given out earlier keep their texts after the adapter drops its kept data.
    EXPECT_EQ(first[0].url, "https://a/");
    EXPECT_EQ(first[1].name, "C");
    EXPECT_EQ(texts(first[0].folders), (std::vector<std::string>{"F"}));

    // Calls after the release read the unchanged files again and give equal records.
    EXPECT_EQ(adapter.getAllBookmarks(), first);
    EXPECT_EQ(adapter.getAllFolders(), folders);
    container.tree(safariTree({bookmarkNode("b", "B", "https://b/")}));
    container.writeTo(dir.path());
    // Released again so the next call reads the new tree; "c" still comes from the unchanged
    // metadata.
    adapter.releaseKeptFiles();
    EXPECT_EQ(idsOf(adapter.getAllBookmarks()), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Entries are found by canonically equal ids: a decomposed key dresses the
// composed node, and is then no metadata-only bookmark; of two equal keys the
// later one holds.
TEST_F(SafariJoinAdapterBookmarksTest, EntriesMatchTreeBookmarksByCanonicalId) {
    container.tree(safariTree(
        {bookmarkNode("caf\u00e9", "Cafe", "https://cafe/"), bookmarkNode("n\u0303o", "No", "https://no/")}));
    container.bookmarkMetadata(*parseJson(R"({
        "cafe\u0301": {"status": "trashed", "url": "https://other/", "starred": true},
        "\u00f1o": {"notes": "first", "cloudSourceDeviceId": "d", "url": "https://x/"},
        "n\u0303o": {"notes": "second", "cloudSourceDeviceId": "d", "url": "https://x/"}
    })"));
    const auto all = bookmarks();
    // Ids come back in the tree's own form, not in the form of the metadata key that matched.
    EXPECT_EQ(idsOf(all), (std::vector<std::string>{"caf\u00e9", "n\u0303o"}));
    EXPECT_EQ(all[0].status, "trashed");
    EXPECT_TRUE(all[0].starred);
    // The metadata url does not replace a tree bookmark's url.
    EXPECT_EQ(all[0].url, "https://cafe/");
    EXPECT_EQ(all[1].notes, "second");
    EXPECT_FALSE(all[1].isCloudOrigin);
}

// One adapter reads each file anew on every call: a changed cache or metadata
// file is seen at once, an unchanged one is not parsed again but gives the
// same records.
TEST_F(SafariJoinAdapterBookmarksTest, EveryCallSeesTheFilesAsTheyAreNow) {
    container.tree(safariTree({bookmarkNode("a", "A", "https://a/")}));
    SafariJoinAdapter adapter = makeAdapter();
    const auto first = adapter.getAllBookmarks();
    // A second call with nothing changed gives equal records.
    EXPECT_EQ(adapter.getAllBookmarks(), first);

    container.tree(safariTree({bookmarkNode("a", "A", "https://a/"), bookmarkNode("b", "B", "https://b/")}));
    // The adapter holds no copy of the tree that hides the rewritten file from it.
    container.writeTo(dir.path());
    EXPECT_EQ(idsOf(adapter.getAllBookmarks()), (std::vector<std::string>{"a", "b"}));

    container.bookmarkMetadata(*parseJson(R"({"b": {"starred": true}})"));
    container.writeTo(dir.path());
    const auto starred = adapter.getAllBookmarks();
    EXPECT_TRUE(starred[1].starred);
    // The records keep their texts after the adapter and its cached tree are gone.
    std::vector<JoinedBookmark> kept;
    {
        SafariJoinAdapter other = makeAdapter();
        kept = other.getAllBookmarks();
    }
    EXPECT_EQ(kept, starred);
    // The reference texts stay readable after "other" is destroyed.
    EXPECT_EQ(kept[1].externalRefs.at(kLocalSource).lastKnownUrl, std::optional<SharedText>("https://b/"));
}

}  // namespace
}  // namespace quorvane::testing
