/*
 * Table-driven tests of the Safari join adapter's smaller steps: resolving the local install id,
 * loading the plist cache, indexing the plist tree, partitioning stored metadata against tree ids,
 * and computing URL keys. Looping tests reset the files they depend on and build a new adapter for
 * each case, so no state carries over between cases. Each failing check is tagged with the case's
 * name or key.
 */
#include <functional>

#include "JoinTestSupport.hpp"
#include "Platform/Log.hpp"

namespace quorvane::testing {
namespace {

using fixtures::bookmarkNode;
using fixtures::folderNode;
using fixtures::safariTree;

TEST(SafariJoinAdapterInstallId, FallsThroughToUnknownInstall) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        std::optional<std::string> identity;
        std::optional<std::string> lookedUp;
        const char* expected;
    };
    // The cases show the precedence. First comes a non-empty string localInstallId in the settings
    // file, then the same in identity.json, then installIdLookup, and otherwise unknown-install.
    // An empty, non-string or non-object value falls through to the next source, so in number id,
    // with nothing later set, the result is unknown-install.
    const Case cases[] = {
        {"settings first", R"({"localInstallId":"s"})", R"({"localInstallId":"i"})", "k", "s"},
        {"empty settings id", R"({"localInstallId":""})", R"({"localInstallId":"i"})", std::nullopt, "i"},
        {"settings not an object", R"("s")", R"({"localInstallId":"i"})", std::nullopt, "i"},
        {"number id", R"({"localInstallId":5})", std::nullopt, std::nullopt, "unknown-install"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, "unknown-install"},
        {"identity array", std::nullopt, R"(["i"])", std::nullopt, "unknown-install"},
        {"lookup last", std::nullopt, R"({"localInstallId":""})", "k", "k"},
        {"empty lookup", std::nullopt, std::nullopt, "", "unknown-install"},
    };
    for (const auto& c : cases) {
        // A new directory per case, so a file written for one case never feeds another.
        TempDir dir;
        if (c.settings) {
            dir.write("storage_pagecellar_settings.json", *c.settings);
        }
        if (c.identity) {
            dir.write("identity.json", *c.identity);
        }
        AppGroupManager appGroup(dir.path());
        SafariJoinAdapterOptions options;
        if (c.lookedUp) {
            options.installIdLookup = [value = *c.lookedUp] { return value; };
        }
        SafariJoinAdapter adapter(appGroup, options);
        EXPECT_EQ(adapter.localInstallId(), c.expected) << c.name;
        // The sync root id is the fixed prefix plus the resolved id, whichever source that id came
        // from.
        EXPECT_EQ(adapter.syncRootId(), std::string("safari-sync-root-mac-safari-") + c.expected) << c.name;
    }
}

TEST(SafariJoinAdapterInstallId, NoContainer) {
    // With no container path at all, the id still resolves to the unknown-install fallback, and
    // reading the tree reports a missing cache rather than any other error.
    AppGroupManager appGroup(std::nullopt);
    SafariJoinAdapter adapter(appGroup);
    EXPECT_EQ(adapter.syncRootId(), "safari-sync-root-mac-safari-unknown-install");
    try {
        adapter.getAllFolders();
        FAIL() << "no error";
    } catch (const SafariJoinAdapterException& error) {
        EXPECT_EQ(error.error(), SafariJoinAdapterError::plistCacheMissing);
    }
}

TEST(SafariJoinAdapterInstallId, ResolvedOnce) {
    TempDir dir;
    dir.write("identity.json", R"({"localInstallId":"first"})");
    AppGroupManager appGroup(dir.path());
    SafariJoinAdapter adapter(appGroup);
    // Rewriting after construction has no effect: the id was read when the adapter was built and
    // is not read again.
    dir.write("identity.json", R"({"localInstallId":"second"})");
    EXPECT_EQ(adapter.localInstallId(), "first");
}

class SafariJoinAdapterCacheTest : public JoinTest {};

TEST_F(SafariJoinAdapterCacheTest, CacheTable) {
    using Error = SafariJoinAdapterError;
    struct Case {
        const char* name;
        std::optional<std::string> cache;
        std::optional<Error> error;
        std::size_t treeSize;
    };
    // A missing, non-object or unparseable file counts as a missing cache. An object whose tree is
    // absent, not an array, or holds any non-object element is malformed. An empty tree array is
    // valid, extra keys such as timestamp are allowed, and the bare {} node still counts toward
    // the tree size.
    const Case cases[] = {
        {"missing file", std::nullopt, Error::plistCacheMissing, 0},
        {"array file", "[1]", Error::plistCacheMissing, 0},
        {"not JSON", "{\"tree\":", Error::plistCacheMissing, 0},
        {"empty object", "{}", Error::plistCacheMalformed, 0},
        {"tree null", R"({"tree":null})", Error::plistCacheMalformed, 0},
        {"tree object", R"({"tree":{}})", Error::plistCacheMalformed, 0},
        {"tree of number", R"({"tree":[1]})", Error::plistCacheMalformed, 0},
        {"tree mixed", R"({"tree":[{"id":"a"},2]})", Error::plistCacheMalformed, 0},
        {"empty tree", R"({"tree":[]})", std::nullopt, 0},
        {"two nodes", R"({"timestamp":"x","tree":[{"id":"a"},{}]})", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // The directory is shared across cases, so the previous case's cache is removed before
        // writing this one.
        std::filesystem::remove(dir / "bookmarks-cache.json");
        if (c.cache) {
            dir.write("bookmarks-cache.json", *c.cache);
        }
        SafariJoinAdapter adapter = makeAdapter();
        try {
            const PlistTree tree = adapter.loadPlistCache();
            EXPECT_FALSE(c.error) << c.name;
            EXPECT_EQ(tree.value.size(), c.treeSize) << c.name;
            // Indexing can skip nodes such as the id-less {} node, so the folder count is only
            // bounded above by the tree size.
            EXPECT_TRUE(adapter.buildPlistIndex(tree.value).folderNodes.size() <= c.treeSize) << c.name;
        } catch (const SafariJoinAdapterException& error) {
            EXPECT_EQ(std::optional<Error>(error.error()), c.error) << c.name;
        }
        // Both public lists must fail exactly when loading the cache fails, and succeed otherwise.
        for (const auto& call : std::vector<std::function<void()>>{[&] { adapter.getAllBookmarks(); },
                                                                   [&] { adapter.getAllFolders(); }}) {
            if (c.error) {
                EXPECT_THROW(call(), SafariJoinAdapterException) << c.name;
            } else {
                EXPECT_NO_THROW(call()) << c.name;
            }
        }
    }
}

TEST_F(SafariJoinAdapterCacheTest, DirectoryWhereTheCacheBelongsIsMissing) {
    // A directory at the cache path cannot be read as a file and is reported as a missing cache,
    // with a generic message that gives only the error domain and code 0.
    std::filesystem::create_directories(dir / "bookmarks-cache.json");
    SafariJoinAdapter adapter = makeAdapter();
    try {
        adapter.loadPlistCache();
        FAIL() << "no error";
    } catch (const SafariJoinAdapterException& error) {
        EXPECT_EQ(error.error(), SafariJoinAdapterError::plistCacheMissing);
        EXPECT_STREQ(error.what(),
                     "The operation couldn\u2019t be completed. (Quorvane.SafariJoinAdapterError error 0.)");
    }
}

class SafariJoinAdapterIndexTest : public JoinTest {
  protected:
    // Each call builds a new adapter, so index results depend only on the tree passed in.
    PlistIndex index(const json::array& tree) { return makeAdapter().buildPlistIndex(tree); }
};

TEST_F(SafariJoinAdapterIndexTest, RootChildrenAreTheTopLevel) {
    // The root node that safariTree supplies is not indexed itself; its children become the top
    // level, at level 0 with no parent.
    const json::array tree =
        safariTree({folderNode("A", "A", {bookmarkNode("a1", "a1", "https://a/"), folderNode("A2", "A2")}),
                    bookmarkNode("B", "B", "https://b/")});
    const PlistIndex result = index(tree);
    // Each list follows depth-first tree order: a1, inside A, is listed before the later top-level
    // B.
    EXPECT_EQ(viewsOf(result.folderNodes), (std::vector<std::string>{"A", "A2"}));
    EXPECT_EQ(viewsOf(result.bookmarkNodes), (std::vector<std::string>{"a1", "B"}));
    EXPECT_FALSE(result.nodeById.contains("root____"));
    const PlistNode& a = result.folderById.at("A");
    EXPECT_EQ(a.level, 0);
    EXPECT_TRUE(a.isTopLevel);
    EXPECT_FALSE(a.parentId);
    const PlistNode& a2 = result.folderById.at("A2");
    EXPECT_EQ(a2.level, 1);
    EXPECT_FALSE(a2.isTopLevel);
    EXPECT_EQ(a2.parentId, std::optional<std::string_view>("A"));
    // Top-level entries are keyed under nullopt, and each child is listed as type:id in tree
    // order.
    EXPECT_EQ(childrenOf(*result.parentToChildren.find(std::nullopt)),
              (std::vector<std::string>{"folder:A", "bookmark:B"}));
    EXPECT_EQ(childrenOf(*result.parentToChildren.find("A")),
              (std::vector<std::string>{"bookmark:a1", "folder:A2"}));
    // A folder without children gets no entry at all, not an empty list.
    EXPECT_EQ(result.parentToChildren.find("A2"), nullptr);
    // The bool paired with each node is true for bookmarks and false for folders.
    EXPECT_TRUE(result.nodeById.at("a1").second);
    EXPECT_FALSE(result.nodeById.at("A").second);
}

TEST_F(SafariJoinAdapterIndexTest, RootWithoutChildrenArrayIsAFolderItself) {
    // The root's children hold a non-object here, so the root is not unwrapped; it is indexed as
    // an ordinary top-level folder beside the bookmark x.
    json::array tree{json::object{{"id", "root____"}, {"title", ""}, {"children", json::array{1}}},
                     bookmarkNode("x", "x", "https://x/")};
    const PlistIndex result = index(tree);
    EXPECT_EQ(viewsOf(result.folderNodes), (std::vector<std::string>{"root____"}));
    EXPECT_EQ(viewsOf(result.bookmarkNodes), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(result.folderById.at("root____").isTopLevel);
}

TEST_F(SafariJoinAdapterIndexTest, NodeWithoutIdIsSkippedWithItsSubtreeAndOneLine) {
    // The empty-id node is skipped along with its whole subtree, which is why lost never appears,
    // and Q, with an empty url, stays a folder even though it is typed bookmark.
    json::array tree = safariTree({
        json::object{{"id", ""},
                     {"title", "no id"},
                     {"children", json::array{bookmarkNode("lost", "l", "https://l/")}}},
        json::object{{"id", "P"},
                     {"title", "P"},
                     {"children", json::array{bookmarkNode("kept", "k", "https://k/"), 7}}},
        json::object{{"id", "Q"}, {"type", "bookmark"}, {"url", ""}},
        json::object{{"id", "R"},
                     {"type", "folder"},
                     {"url", "https://r/"},
                     {"children", json::array{bookmarkNode("under", "u", "https://u/")}}},
    });
    LogCapture capture;
    const PlistIndex result = index(tree);
    // Only the empty-id node logs; the non-object child in P and the mistyped nodes are handled
    // without any log line.
    EXPECT_EQ(capture.count("Skipping plist node without id"), 1u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].category, "JoinAdapter");
    // P's children hold a non-object, so none of them is indexed.
    EXPECT_EQ(viewsOf(result.folderNodes), (std::vector<std::string>{"P", "Q"}));
    // A node with a url is a bookmark whatever its type, and its children are indexed.
    EXPECT_EQ(viewsOf(result.bookmarkNodes), (std::vector<std::string>{"R", "under"}));
    EXPECT_EQ(result.nodeById.at("under").first.parentId, std::optional<std::string_view>("R"));
    EXPECT_FALSE(result.nodeById.contains("lost"));
}

// A tree parsed once serves both lists of a refresh, and each call still logs
// what indexing that tree logs.
TEST_F(SafariJoinAdapterCacheTest, EveryCallLogsTheNodesItSkips) {
    // Each indexing pass meets two id-less nodes: the child with no id key and the bookmark with
    // an empty id.
    container.tree(safariTree({folderNode("F", "f", {json::object{{"title", "no id"}}}),
                               bookmarkNode("", "empty id", "https://e/")}));
    SafariJoinAdapter adapter = makeAdapter();
    LogCapture capture;
    adapter.getAllFolders();
    EXPECT_EQ(capture.count("Skipping plist node without id"), 2u);
    adapter.getAllBookmarks();
    adapter.getAllFolders();
    // Both later calls index the tree again and log two lines each, so the count goes from 2 to 6
    // rather than staying at 2.
    EXPECT_EQ(capture.count("Skipping plist node without id"), 6u);
}

TEST_F(SafariJoinAdapterIndexTest, RepeatedIdsAppearTwiceAndTheLaterWinsTheMaps) {
    // D appears at level 0 and again under E at level 1.
    json::array tree =
        safariTree({folderNode("D", "first"), folderNode("E", "E", {folderNode("D", "second")})});
    const PlistIndex result = index(tree);
    // The list keeps both occurrences in tree order, while folderById and nodeById hold the later
    // one, and the id set counts D once, so D and E make 2.
    EXPECT_EQ(viewsOf(result.folderNodes), (std::vector<std::string>{"D", "E", "D"}));
    EXPECT_EQ(result.folderById.at("D").raw->at("title").as_string(), "second");
    EXPECT_EQ(result.nodeById.at("D").first.level, 1);
    EXPECT_EQ(result.folderUuidSet.size(), 2u);
}

class SafariJoinAdapterPartitionTest : public JoinTest {};

TEST_F(SafariJoinAdapterPartitionTest, PrecedenceTable) {
    struct Case {
        const char* entry;
        const char* part;
    };
    // The table sets the order of the checks. An id in the tree ids is matched whatever its
    // fields. Otherwise a non-empty string cloudSourceDeviceId makes it cloud, even with no url.
    // Otherwise status trashed with a non-empty string url makes it trashed. Anything else is
    // dropped, including an active entry and a numeric device id.
    const std::pair<const char*, Case> cases[] = {
        {"inTree", {R"({"cloudSourceDeviceId":"d","status":"trashed","url":"u"})", "matched"}},
        {"cloudTrashed", {R"({"cloudSourceDeviceId":"d","status":"trashed","url":"u"})", "cloud"}},
        {"cloudNoUrl", {R"({"cloudSourceDeviceId":"d"})", "cloud"}},
        {"emptyDevice", {R"({"cloudSourceDeviceId":"","status":"trashed","url":"u"})", "trashed"}},
        {"trashedNoUrl", {R"({"status":"trashed","url":""})", "dropped"}},
        {"trashedUrlNumber", {R"({"status":"trashed","url":5})", "dropped"}},
        {"activeUrl", {R"({"status":"active","url":"u"})", "dropped"}},
        {"deviceNumber", {R"({"cloudSourceDeviceId":3,"url":"u"})", "dropped"}},
    };
    json::object metadata;
    for (const auto& [id, c] : cases) {
        metadata[id] = *parseJson(c.entry);
    }
    SafariJoinAdapter adapter = makeAdapter();
    // unused has no metadata entry, and inTree is the only metadata id that also appears in the
    // tree.
    const TextViewSet treeIds{"inTree", "unused"};
    const MetadataPartition partition = adapter.partitionMetadata(metadata, treeIds);
    // Checks the parts in a fixed order and falls back to dropped, since dropped entries appear in
    // none of them.
    auto partOf = [&](std::string_view id) -> std::string {
        if (partition.matched.contains(id)) {
            return "matched";
        }
        for (const auto& entry : partition.cloud) {
            if (entry.id == id) {
                return "cloud";
            }
        }
        for (const auto& entry : partition.trashed) {
            if (entry.id == id) {
                return "trashed";
            }
        }
        return "dropped";
    };
    for (const auto& [id, c] : cases) {
        EXPECT_EQ(partOf(id), c.part) << id;
    }
}

TEST_F(SafariJoinAdapterPartitionTest, TreeIdsMatchCanonically) {
    // The key uses the composed é while the tree id uses e plus a combining accent; they match as
    // canonically equal, and matched is looked up under the tree's spelling.
    json::object metadata{{"caf\u00e9", json::object{{"starred", true}}}};
    SafariJoinAdapter adapter = makeAdapter();
    const TextViewSet treeIds{"cafe\u0301"};
    EXPECT_TRUE(adapter.partitionMetadata(metadata, treeIds).matched.contains("cafe\u0301"));
}

TEST_F(SafariJoinAdapterPartitionTest, NamesSortCaseInsensitivelyThenById) {
    json::object metadata;
    metadata["2"] = json::object{{"name", "b"}, {"cloudSourceDeviceId", "d"}};
    metadata["1"] = json::object{{"name", "A"}, {"cloudSourceDeviceId", "d"}};
    metadata["3"] = json::object{{"name", "a"}, {"cloudSourceDeviceId", "d"}};
    metadata["0"] = json::object{{"name", "\u00e1"}, {"cloudSourceDeviceId", "d"}};
    metadata["9"] = json::object{{"cloudSourceDeviceId", "d"}};
    SafariJoinAdapter adapter = makeAdapter();
    const MetadataPartition partition = adapter.partitionMetadata(metadata, {});
    std::vector<std::string> ids;
    for (const auto& entry : partition.cloud) {
        ids.emplace_back(entry.id);
    }
    // No name sorts first; accents still count, after case is ignored.
    EXPECT_EQ(ids, (std::vector<std::string>{"9", "1", "3", "0", "2"}));
    // The comparator must agree with the sorted list as a strict order, with each entry before its
    // successor and never the reverse, so the A and a tie is broken by id, 1 before 3.
    for (std::size_t i = 0; i + 1 < partition.cloud.size(); ++i) {
        EXPECT_TRUE(adapter.metadataNameOrder(partition.cloud[i], partition.cloud[i + 1]));
        EXPECT_FALSE(adapter.metadataNameOrder(partition.cloud[i + 1], partition.cloud[i]));
    }
}

TEST(SafariJoinAdapterUrlKey, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Abc://WWW.Def/Ghi/", "def/ghi"},
        {"a://b//", "b/"},
        {"WWW.Site", "site"},
        {"x://WWW.Site//", "site/"},
        {"Mailto:Someone@Example.com", "mailto:someone@example.com"},
        {"https://www.www.x/", "www.x"},
        {"/", ""},
        {"https://\u00c9COLE.fr/\u0130", "\u00e9cole.fr/i\u0307"},
        {"a://b://c", "b://c"},
    };
    for (const auto& [url, key] : cases) {
        EXPECT_EQ(SafariJoinAdapter::urlKey(url), key) << url;
    }
}

}  // namespace
}  // namespace quorvane::testing
