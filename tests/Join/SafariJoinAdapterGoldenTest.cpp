/*
 * Golden tests for the Safari join adapter. Each test turns the adapter's joined folders,
 * bookmarks, root folders and derived child references into JSON through the describe helpers. It
 * then compares that JSON with a stored expected file or with another adapter's output. Fixtures
 * are copied into a temporary directory first, so rewrites made by a test never touch the shared
 * fixture, and a manual clock pinned at kNow keeps time-dependent output stable. The second test
 * rewrites files in place with same-length text and restores the old modification time, to check
 * that a reused adapter never serves a stale parse.
 */
#include <fstream>

#include "JoinTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Storage/AppGroupReadStats.hpp"

namespace quorvane::testing {
namespace {

// Every field of the records, so that the expected file shows the whole join.
json::value optionalValue(const std::optional<SharedText>& value) {
    // An absent optional becomes JSON null rather than being left out, so the expected file tells
    // a missing value apart from an empty string.
    return value ? json::value(value->view()) : json::value(nullptr);
}
json::value optionalValue(const std::optional<std::int64_t>& value) {
    return value ? json::value(*value) : json::value(nullptr);
}
template <typename List>
json::array textArray(const List& values) {
    json::array result;
    for (const SharedText& value : values) {
        result.push_back(json::string(value.view()));
    }
    return result;
}
// Each child reference becomes a {type, id} object in list order, so the expected file checks both
// the kind and the sequence of children.
json::array refs(const std::vector<ChildRef>& values) {
    json::array result;
    for (const auto& ref : values) {
        result.push_back(json::object{{"type", ref.type.view()}, {"id", ref.id.view()}});
    }
    return result;
}
// One entry per reference key, with the value rendered by its own toObject; an empty map gives an
// empty object.
json::object references(const ReferenceMap& map) {
    json::object result;
    for (const auto& [key, value] : map) {
        result[key.view()] = value.toObject();
    }
    return result;
}

json::object describe(const JoinedBookmark& b) {
    return json::object{{"id", b.id.view()},
                        {"name", b.name.view()},
                        {"url", b.url.view()},
                        {"urlKey", b.urlKey.view()},
                        {"folders", textArray(b.folders)},
                        {"status", b.status.view()},
                        {"starred", b.starred},
                        {"tags", textArray(b.tags)},
                        {"notes", b.notes.view()},
                        {"description", b.description.view()},
                        {"contentHash", optionalValue(b.contentHash)},
                        {"dateAdded", b.dateAdded},
                        {"dateModified", b.dateModified},
                        {"hasCustomIcon", b.hasCustomIcon},
                        {"dataUrl", optionalValue(b.dataUrl)},
                        {"cloudSourceDeviceId", optionalValue(b.cloudSourceDeviceId)},
                        {"syncSourceId", b.syncSourceId.view()},
                        {"syncSourceName", b.syncSourceName.view()},
                        {"perSourceSync", b.perSourceSync},
                        {"externalRefs", references(b.externalRefs)},
                        {"isCloudOrigin", b.isCloudOrigin}};
}

json::object describe(const JoinedFolder& f) {
    return json::object{{"id", f.id.view()},
                        {"name", f.name.view()},
                        {"plistRawTitle", f.plistRawTitle.view()},
                        {"isCoreFolder", f.isCoreFolder},
                        {"parentId", optionalValue(f.parentId)},
                        {"children", refs(f.children)},
                        {"childIds", textArray(f.childIds)},
                        {"color", f.color.view()},
                        {"description", f.description.view()},
                        {"starred", f.starred},
                        {"starredOrder", optionalValue(f.starredOrder)},
                        {"icon", optionalValue(f.icon)},
                        {"sortOrder", f.sortOrder.view()},
                        {"isSyncRoot", f.isSyncRoot},
                        {"isCloudSyncRoot", f.isCloudSyncRoot},
                        {"cloudSourceDeviceId", optionalValue(f.cloudSourceDeviceId)},
                        {"dateCreated", f.dateCreated},
                        {"dateModified", f.dateModified},
                        {"level", f.level},
                        {"itemCount", f.itemCount},
                        {"externalRefs", references(f.externalRefs)},
                        {"perSourceSync", f.perSourceSync},
                        {"shareUrl", optionalValue(f.shareUrl)},
                        {"shareCollectionId", optionalValue(f.shareCollectionId)},
                        {"shareCreatedAt", optionalValue(f.shareCreatedAt)},
                        {"shareIncludesAnnotations", f.shareIncludesAnnotations},
                        {"aiSummary", optionalValue(f.aiSummary)},
                        {"aiTags", textArray(f.aiTags)},
                        {"syncSourceId", f.syncSourceId.view()},
                        {"syncSourceName", f.syncSourceName.view()},
                        {"isCloudOrigin", f.isCloudOrigin}};
}

json::object describe(const RootFolder& r) {
    return json::object{{"id", r.id.view()},
                        {"name", r.name.view()},
                        {"color", r.color.view()},
                        {"starred", r.starred},
                        {"itemCount", r.itemCount},
                        {"isSyncRoot", r.isSyncRoot},
                        {"isCloudSyncRoot", r.isCloudSyncRoot},
                        {"cloudSourceDeviceId", optionalValue(r.cloudSourceDeviceId)}};
}

// Picks the describe overload by record type, so one helper serializes folders, bookmarks and root
// folders, keeping the adapter's order.
template <typename Record>
json::array describeAll(const std::vector<Record>& records) {
    json::array result;
    for (const auto& record : records) {
        result.push_back(describe(record));
    }
    return result;
}

// A container with tree folders and bookmarks, a top-level bookmark, a trashed
// tree bookmark, cloud-only folders (stored and derived children) and
// bookmarks, a trashed entry, entries that are dropped, and the sync root's own
// entry: the whole join, as the popover would run it.
TEST(SafariJoinAdapterGolden, FixtureContainerGivesTheExpectedLists) {
    TempDir dir;
    // The adapter reads only from this recursive copy, so the checked-in fixture stays as it is
    // whatever the test does.
    std::filesystem::copy(fixturesDirectory() / "join" / "golden", dir.path(),
                          std::filesystem::copy_options::recursive);
    AppGroupManager appGroup(dir.path());
    // The adapter is handed this clock, so anything it derives from the current time is the same
    // on every run and can match the stored file.
    ManualClock clock{ManualClock::WallTime(std::chrono::milliseconds(kNow))};
    SafariJoinAdapter adapter(appGroup, SafariJoinAdapterOptions{&clock, "en_US", {}});

    const auto folders = adapter.getAllFolders();
    const auto bookmarks = adapter.getAllBookmarks();
    const auto roots = SafariJoinAdapter::getRootFolders(folders);
    const ChildRefMap childRefs = adapter.deriveChildRefs(folders, bookmarks);
    json::object children;
    for (const auto& folder : folders) {
        // at() throws if deriveChildRefs left any folder without an entry, so the test also
        // requires a child list for every folder.
        children[folder.id.view()] = refs(childRefs.at(folder.id));
    }
    const json::object actual{{"folders", describeAll(folders)},
                              {"bookmarks", describeAll(bookmarks)},
                              {"rootFolders", describeAll(roots)},
                              {"childRefs", children}};

    const auto expectedPath = fixturesDirectory() / "join" / "golden-expected.json";
    const auto text = readWholeFile(expectedPath);
    ASSERT_TRUE(text) << expectedPath;
    const auto expected = parseJson(*text);
    ASSERT_TRUE(expected);
    // The four keys are compared one at a time, so a failure names the list that differs; any
    // other key in the expected file is ignored.
    for (const char* key : {"folders", "bookmarks", "rootFolders", "childRefs"}) {
        EXPECT_EQ(serializeJson(actual.at(key)), serializeJson(expected->as_object().at(key))) << key;
    }
}

// The popover's adapter keeps what it parsed while a file's bytes stay the
// same. Whatever changes between two joins, even in place with the same size
// and the old modification time, it must give what a new adapter gives.
TEST(SafariJoinAdapterGolden, AKeptParseGivesWhatAFreshParseGives) {
    TempDir dir;
    std::filesystem::copy(fixturesDirectory() / "join" / "golden", dir.path(),
                          std::filesystem::copy_options::recursive);
    AppGroupManager appGroup(dir.path());
    ManualClock clock{ManualClock::WallTime(std::chrono::milliseconds(kNow))};
    const SafariJoinAdapterOptions options{&clock, "en_US", {}};
    SafariJoinAdapter kept(appGroup, options);
    // Serializes a whole join to one string, so the results of two adapters can be compared with a
    // single equality check.
    auto join = [](const SafariJoinAdapter& adapter) {
        const auto folders = adapter.getAllFolders();
        const auto bookmarks = adapter.getAllBookmarks();
        json::object children;
        for (const auto& [id, refList] : adapter.deriveChildRefs(folders, bookmarks)) {
            children[id.view()] = refs(refList);
        }
        return serializeJson(
            json::object{{"folders", describeAll(folders)},
                         {"bookmarks", describeAll(bookmarks)},
                         {"rootFolders", describeAll(SafariJoinAdapter::getRootFolders(folders))},
                         {"childRefs", children}});
    };
    // Replaces the first occurrence of from with to, writes the file over itself, then restores
    // the old modification time; with same-length replacements the size stays the same too, so
    // neither size nor time shows the change.
    auto rewriteInPlace = [&](const char* name, std::string_view from, std::string_view to) {
        const auto path = dir / name;
        const auto modified = std::filesystem::last_write_time(path);
        std::string text = dir.read(name);
        const auto at = text.find(from);
        // An ASSERT inside this lambda returns only from the lambda, but it still marks the test
        // failed if the fixture text is not found.
        ASSERT_NE(at, std::string::npos) << name;
        text.replace(at, from.size(), to);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::last_write_time(path, modified);
    };

    const std::string first = join(kept);
    // The read counter keeps growing across calls, so the difference taken around this second join
    // counts that join's reads alone.
    const auto before = AppGroupReadStats::snapshot();
    EXPECT_EQ(join(kept), first);
    // Every call still reads its files: the cache and folder metadata, the
    // bookmark metadata for the derived children, then the cache and bookmark metadata.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount - before.readCount, 5);

    // Each replacement has the same length as the text it replaces, for example Tracker and
    // Trackex are both seven characters, and the three cover the plist cache and both metadata
    // files.
    const struct {
        const char* file;
        const char* from;
        const char* to;
    } changes[] = {
        {"bookmarks-cache.json", "\"title\":\"Tracker\"", "\"title\":\"Trackex\""},
        {"storage_quorvane_metadata_folders.json", "\"color\":\"#00aa00\"", "\"color\":\"#00bb00\""},
        {"storage_quorvane_metadata_bookmarks.json", "\"notes\":\"Daily\"", "\"notes\":\"Dimly\""},
    };
    // Changes accumulate, and each one is checked against the join just before it, so an adapter
    // that picks up only the first change still fails.
    std::string previous = first;
    for (const auto& change : changes) {
        rewriteInPlace(change.file, change.from, change.to);
        const std::string changed = join(kept);
        EXPECT_NE(changed, previous) << change.file;
        // A freshly built adapter has no kept parse, so its join is the reference for what the
        // kept adapter must return.
        EXPECT_EQ(changed, join(SafariJoinAdapter(appGroup, options))) << change.file;
        previous = changed;
    }

    // Once the cache file is gone the kept parse must not be served; the call has to fail, just as
    // it does for a missing cache in a new adapter.
    std::filesystem::remove(dir / "bookmarks-cache.json");
    EXPECT_THROW(kept.getAllBookmarks(), SafariJoinAdapterException);
}

}  // namespace
}  // namespace quorvane::testing
