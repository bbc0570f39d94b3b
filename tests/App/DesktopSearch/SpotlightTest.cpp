/*
 * Tests the desktop search code: how bookmarks and folders become searchable items, and how
 * `SpotlightIndexer` keeps an index in step with a changing source. The indexer waits out a
 * debounce, then wipes the index on its first run and indexes the items, and afterwards sends only
 * the items whose digests changed. It deletes identifiers that are no longer present and writes a
 * snapshot file of the indexed identifiers. `FakeSource` calls its observer when observed and on
 * every `assign`, and `FakeIndex` records each call and posts its completion to the manual queue.
 * The fixture drives all timing with `queue.advance`, so nothing happens until time is advanced.
 * `SortedIds`, item digests and the routing of user activities are tested on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>
#include <set>

#include "App/AppTestSupport.hpp"
#include "App/DesktopSearch/SpotlightIndexer.hpp"
#include "App/DesktopSearch/SpotlightItems.hpp"
#include "App/DesktopSearch/SpotlightRouting.hpp"
#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "Platform/AtomicFile.hpp"
#include "Support/ScopedEnv.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::RecordingOpener;

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using IdSet = std::set<std::string>;

// Wraps each string in `SharedText`; status defaults to "active" so the bookmark is indexed unless
// a test passes "trashed".
JoinedBookmark makeBookmark(std::string id, std::string name, std::string url, Strings tags = {},
                            std::string status = "active") {
    JoinedBookmark bookmark{};
    bookmark.id = SharedText(id);
    bookmark.name = SharedText(name);
    bookmark.url = SharedText(url);
    bookmark.status = SharedText(status);
    for (const std::string& tag : tags) {
        bookmark.tags.push_back(SharedText(tag));
    }
    return bookmark;
}

// `itemCount` defaults to 1 because a folder with 0 items is not indexed, as the check on
// `isIndexedFolder` below shows.
JoinedFolder makeFolder(std::string id, std::string name, std::int64_t itemCount = 1) {
    JoinedFolder folder{};
    folder.id = SharedText(id);
    folder.name = SharedText(name);
    folder.itemCount = itemCount;
    return folder;
}

// Keyword order is not asserted, so keywords are compared as a set; duplicates collapse, so tests
// check the size separately where it matters.
std::set<std::string> asSet(const Strings& strings) {
    return {strings.begin(), strings.end()};
}

// Keywords come from the name words, the host labels, the path pieces and the tags; the label
// "www" is left out here, but "WWW" in the second case is kept, so that match depends on case.
TEST(SpotlightItems, KeywordsTitleAndDescriptionOfABookmark) {
    auto item = bookmarkItem(makeBookmark(
        "b1", "Swift Guide", "https://www.example.com/docs/getting-started.html", {"dev", "Guide"}));
    EXPECT_EQ(item.uniqueIdentifier, "app.quorvane.bookmark.b1");
    EXPECT_EQ(item.domainIdentifier, "app.quorvane.bookmarks");
    EXPECT_EQ(item.title, "Swift Guide");
    EXPECT_EQ(item.contentURL, "https://www.example.com/docs/getting-started.html");
    EXPECT_EQ(item.contentDescription, "www.example.com");
    EXPECT_EQ(asSet(item.keywords),
              (IdSet{"Swift", "Guide", "example", "com", "docs", "getting", "started", "html", "dev"}));
    // The name gives Swift and Guide, the URL gives example, com, docs, getting, started and html,
    // and the tags give dev; the tag Guide repeats a name word and is not added again, so the
    // count is 2 + 6 + 1 = 9.
    EXPECT_EQ(item.keywords.size(), 9u);  // "Guide" once

    // With an empty name the title and the description fall back to the host with its case
    // unchanged; the one-character path piece "a" gives no keyword.
    auto upper = bookmarkItem(makeBookmark("b2", "", "https://WWW.Example.COM/a"));
    EXPECT_EQ(upper.title, "WWW.Example.COM");
    EXPECT_EQ(upper.contentDescription, "WWW.Example.COM");
    EXPECT_EQ(asSet(upper.keywords), (IdSet{"WWW", "Example", "COM"}));
}

TEST(SpotlightItems, EdgeCasesOfTitlesAndWords) {
    // A URL with no host keeps the whole string as title and URL, has no description, and takes
    // its keywords only from the tags.
    auto noHost = bookmarkItem(makeBookmark("b", "", "mailto:x@y.z", {"t"}));
    EXPECT_EQ(noHost.title, "mailto:x@y.z");
    EXPECT_EQ(noHost.contentURL, "mailto:x@y.z");
    EXPECT_EQ(noHost.contentDescription, std::nullopt);
    EXPECT_EQ(noHost.keywords, Strings{"t"});

    // Text that does not parse as a URL is still used as the title, but no contentURL is set.
    auto unparsable = bookmarkItem(makeBookmark("b", "", "not a url", {"t"}));
    EXPECT_EQ(unparsable.title, "not a url");
    EXPECT_EQ(unparsable.contentURL, std::nullopt);
    EXPECT_EQ(unparsable.keywords, Strings{"t"});

    // One-character host labels and path pieces are dropped, one-character words are not.
    auto shortPieces = bookmarkItem(makeBookmark("b", "A b", "https://x.io/a/bc"));
    // The host label "x" and the path piece "a" are dropped, while the name words "A" and "b" are
    // kept.
    EXPECT_EQ(asSet(shortPieces.keywords), (IdSet{"A", "b", "io", "bc"}));
    // A name of only spaces is kept as the title, so the host is used only when the name is empty.
    auto blanks = bookmarkItem(makeBookmark("b", "  ", "https://x.io/"));
    EXPECT_EQ(blanks.title, "  ");

    // Hyphen, underscore and space split words; a combining mark stays inside its word, and digits
    // join the letters beside them.
    EXPECT_EQ(wordTokens("café-au_lait e\u0301t\u00e9 42x"),
              (Strings{"café", "au", "lait", "e\u0301t\u00e9", "42x"}));
    EXPECT_EQ(wordTokens("\u0301a"), Strings{"a"});  // a lone mark starts no word
    // Plain ASCII takes a shorter way to the same words.
    EXPECT_EQ(wordTokens("x_y-z 9\r\nQ~"), (Strings{"x", "y", "z", "9", "Q"}));
    // Empty input gives no tokens rather than one empty token.
    EXPECT_EQ(wordTokens(""), Strings{});
    // CR LF is one character: no keyword of it.
    EXPECT_EQ(urlKeywords("https://ab.c/%0D%0A/de").keywords, (Strings{"ab", "de"}));
    // `pathTokens` itself keeps one-character pieces and skips the empty ones between "//"; the
    // length filter seen above is applied later, in building keywords.
    EXPECT_EQ(pathTokens("/a-b_c.d//"), (Strings{"a", "b", "c", "d"}));

    // A folder with no name is titled "(Untitled folder)" when it is indexed.
    EXPECT_EQ(folderItem(makeFolder("f", "", 3)).title, "(Untitled folder)");
    // Folders with no items, and the ids "default" and "trash" whatever their names, are not
    // indexed.
    EXPECT_FALSE(isIndexedFolder(makeFolder("f", "", 0)));
    EXPECT_FALSE(isIndexedFolder(makeFolder("default", "Favourites")));
    EXPECT_FALSE(isIndexedFolder(makeFolder("trash", "Trash")));
    // A trashed bookmark is excluded even when it has a name; a bookmark with neither name nor URL
    // is excluded too.
    EXPECT_FALSE(isIndexedBookmark(makeBookmark("b", "x", "", {}, "trashed")));
    EXPECT_FALSE(isIndexedBookmark(makeBookmark("b", "", "")));
}

// `observe` stores the callback and calls it at once, so `start` alone schedules a first run; it
// returns no subscriptions to end.
struct FakeSource final : SpotlightSource {
    std::vector<Subscription> observe(std::function<void()> changed) override {
        observer = std::move(changed);
        observer();
        return {};
    }
    SpotlightInputs inputs() const override { return current; }
    void assign(SpotlightInputs inputs) {
        current = std::move(inputs);
        // The observer may have been cleared by a test, in which case `assign` only replaces the
        // inputs.
        if (observer) {
            observer();
        }
    }
    // Tests write `current` directly to set inputs before the indexer starts, without sending a
    // notification.
    SpotlightInputs current;
    std::function<void()> observer;
};

// Records the index calls; can hold their completions or fail them.
struct FakeIndex final : SearchableIndexing {
    // The operation is "index", "delete" or "wipe"; `keys` holds item identifiers, or domain
    // identifiers for a wipe.
    struct Call {
        std::string operation;
        Strings keys;
    };
    // `stored` mirrors what the index holds after each call, so tests can check the final content.
    void indexSearchableItems(std::vector<SearchableItem> items, Completion completion) override {
        Strings ids;
        for (const auto& item : items) {
            ids.push_back(item.uniqueIdentifier);
            stored.insert(item.uniqueIdentifier);
        }
        finish({"index", ids}, std::move(completion));
    }
    void deleteSearchableItemsWithIdentifiers(std::vector<std::string> ids, Completion completion) override {
        for (const auto& id : ids) {
            stored.erase(id);
        }
        finish({"delete", ids}, std::move(completion));
    }
    void deleteSearchableItemsWithDomainIdentifiers(std::vector<std::string> domains,
                                                    Completion completion) override {
        // A wipe clears all of `stored`, whichever domains it names.
        stored.clear();
        finish({"wipe", domains}, std::move(completion));
    }
    // Records the call, then either parks the completion in `held` for the test to call by hand,
    // or posts it to the queue with the `failWith` value as it is now, so a later change to
    // `failWith` does not alter a completion that is already posted.
    void finish(Call call, Completion completion) {
        calls->push_back(call);
        if (hold) {
            held->push_back(std::move(completion));
        } else {
            queue.post([completion, error = failWith] { completion(error); });
        }
    }
    explicit FakeIndex(MainQueue& queue) : queue(queue) {}
    MainQueue& queue;
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    std::shared_ptr<std::vector<SearchableIndexing::Completion>> held =
        std::make_shared<std::vector<SearchableIndexing::Completion>>();
    // While true, no completion runs until a test calls it from `held`; the indexer's next step
    // waits on it.
    bool hold = false;
    // When set, every completion posted reports this error; when empty, completions report
    // success.
    std::optional<IndexError> failWith;
    std::set<std::string> stored;
};

class SpotlightIndexerTest : public ::testing::Test {
  protected:
    // Makes the test thread the queue's thread, so the work posted to the queue runs inside
    // `queue.advance`.
    void SetUp() override { queue.adoptCurrentThread(); }

    // The indexer owns the `FakeIndex`, so a raw pointer is kept for the assertions; the 200 ms
    // value is the debounce, as the first test shows with no call at 199 ms and calls at 200 ms.
    std::unique_ptr<SpotlightIndexer> make() {
        auto index = std::make_unique<FakeIndex>(queue);
        fake = index.get();
        return std::make_unique<SpotlightIndexer>(SpotlightIndexer::Dependencies{
            source, std::move(index), std::nullopt, dir.path(), queue, queue, 200ms});
    }

    // Parses the snapshot file as a JSON array of strings; the results are dereferenced unchecked,
    // so call it only after a run has written the file.
    IdSet snapshot() const {
        auto value = parseJson(dir.read(kSpotlightSnapshotFileName));
        auto strings = jsonStringArray(&*value);
        return {strings->begin(), strings->end()};
    }

    SpotlightInputs inputs(std::vector<JoinedBookmark> bookmarks, std::vector<JoinedFolder> folders = {}) {
        return SpotlightInputs::of(std::move(bookmarks), std::move(folders));
    }

    testing::TempDir dir;
    ManualClock clock;
    ManualMainQueue queue{&clock};
    FakeSource source;
    FakeIndex* fake = nullptr;
};

TEST_F(SpotlightIndexerTest, FirstRunWipesThenIndexesAndLaterRunsRemoveOnlyStaleItems) {
    // A snapshot left from an earlier process is loaded when the indexer is built, before `start`,
    // as `lastIndexedIds` shows.
    dir.write(kSpotlightSnapshotFileName, R"(["app.quorvane.bookmark.old"])");
    // Of these inputs only bookmark "1" and folder "f" qualify: "t" is trashed, "default" is
    // excluded by id, and "e" has no items.
    source.current = inputs(
        {makeBookmark("1", "One", "https://a.io/"), makeBookmark("t", "T", "https://t/", {}, "trashed")},
        {makeFolder("f", "F"), makeFolder("default", "D"), makeFolder("e", "", 0)});
    auto indexer = make();
    EXPECT_EQ(indexer->lastIndexedIds(), IdSet{"app.quorvane.bookmark.old"});
    indexer->start();
    source.assign(source.current);  // a burst costs one run
    // The notification from `start` and the one from `assign` both come at time 0 and fall in one
    // window, so one run fires at 200 ms.
    queue.advance(199ms);
    EXPECT_TRUE(fake->calls->empty());
    queue.advance(1ms);
    // The first run wipes both domains, indexes the items, then deletes the snapshot ids not in
    // the new set ("old"), in that order.
    ASSERT_EQ(fake->calls->size(), 3u);
    EXPECT_EQ((*fake->calls)[0].operation, "wipe");
    EXPECT_EQ((*fake->calls)[0].keys, (Strings{"app.quorvane.bookmarks", "app.quorvane.folders"}));
    EXPECT_EQ((*fake->calls)[1].keys, (Strings{"app.quorvane.bookmark.1", "app.quorvane.folder.f"}));
    EXPECT_EQ((*fake->calls)[2].operation, "delete");
    EXPECT_EQ((*fake->calls)[2].keys, Strings{"app.quorvane.bookmark.old"});
    EXPECT_EQ(snapshot(), (IdSet{"app.quorvane.bookmark.1", "app.quorvane.folder.f"}));
    EXPECT_TRUE(indexer->hasDoneColdStart());

    fake->calls->clear();
    source.assign(inputs({makeBookmark("2", "Two", "https://b.io/")}));
    queue.advance(1s);
    ASSERT_EQ(fake->calls->size(), 2u);  // no wipe once a run has completed
    EXPECT_EQ((*fake->calls)[0].operation, "index");
    // The second run deletes what the first indexed and no longer exists; the order of the deleted
    // ids is not asserted.
    EXPECT_EQ(asSet((*fake->calls)[1].keys), (IdSet{"app.quorvane.bookmark.1", "app.quorvane.folder.f"}));
    EXPECT_EQ(snapshot(), IdSet{"app.quorvane.bookmark.2"});

    // Unchanged items: the snapshot write is skipped and counted as written.
    std::size_t writes = indexer->snapshotWrites();
    // Same inputs again: no item differs, so there is nothing to index and no snapshot content
    // changes.
    source.assign(source.current);
    queue.advance(1s);
    EXPECT_EQ(indexer->snapshotWrites(), writes);
    EXPECT_EQ(indexer->snapshotWritesSkipped(), 1u);
}

// A run over inputs with `readFailure` set does nothing at all; a failed wipe ends the run,
// leaving no snapshot, no cold start and no recorded ids.
TEST_F(SpotlightIndexerTest, AReadFailureOrAFailedCallChangesNothing) {
    source.current = inputs({makeBookmark("1", "One", "https://a.io/")});
    source.current.readFailure = true;
    auto indexer = make();
    indexer->start();
    queue.advance(1s);
    EXPECT_TRUE(fake->calls->empty());
    EXPECT_FALSE(dir.exists(kSpotlightSnapshotFileName));

    LogCapture log;
    // The error's domain and code are logged in the form checked below.
    fake->failWith = IndexError{"SQLite", 5};
    source.assign(inputs({makeBookmark("1", "One", "https://a.io/")}));
    queue.advance(1s);
    EXPECT_EQ(fake->calls->size(), 1u);  // the wipe failed: nothing after it
    EXPECT_TRUE(log.contains("reindex failed: domain=SQLite code=5"));
    EXPECT_FALSE(indexer->hasDoneColdStart());
    EXPECT_FALSE(dir.exists(kSpotlightSnapshotFileName));
    EXPECT_TRUE(indexer->lastIndexedIds().empty());

    fake->failWith.reset();
    source.assign(inputs({}));  // empty lists: wipe, empty index call, empty file
    queue.advance(1s);
    // Empty lists still produce a written (empty) snapshot and count as a completed first run.
    EXPECT_EQ(snapshot(), IdSet{});
    EXPECT_TRUE(indexer->hasDoneColdStart());
}

TEST_F(SpotlightIndexerTest, AnOlderRunReleasedLateNeverUndoesANewerOne) {
    auto indexer = make();
    source.current = inputs({makeBookmark("a", "A", "https://a.io/")});
    indexer->start();
    // Set after `start` but before the queue runs, so the first run's wipe completion is the one
    // that gets parked.
    fake->hold = true;
    queue.advance(1s);  // run A waits on its wipe
    ASSERT_EQ(fake->held->size(), 1u);

    // Runs B and C are built while A waits, and neither sends anything: `held` stays at one
    // completion.
    source.assign(inputs({makeBookmark("b", "B", "https://b.io/")}));
    queue.advance(1s);  // run B is built and waits for A
    source.assign(inputs({makeBookmark("c", "C", "https://c.io/")}));
    queue.advance(1s);  // run C supersedes B
    EXPECT_EQ(fake->held->size(), 1u);

    // Later calls complete through the queue again; releasing A lets the newest run, C, proceed.
    fake->hold = false;
    (*fake->held)[0](std::nullopt);
    queue.advance(1s);
    // The final ids, the snapshot and the index all reflect C, and no call in the log ever names
    // B's bookmark.
    EXPECT_EQ(indexer->lastIndexedIds(), IdSet{"app.quorvane.bookmark.c"});
    EXPECT_EQ(snapshot(), IdSet{"app.quorvane.bookmark.c"});
    EXPECT_EQ(fake->stored, IdSet{"app.quorvane.bookmark.c"});
    for (const auto& call : *fake->calls) {
        for (const auto& key : call.keys) {
            EXPECT_NE(key, "app.quorvane.bookmark.b") << call.operation;
        }
    }
}

// Enough bookmarks to be built on several threads: every one, in order.
TEST_F(SpotlightIndexerTest, ALargeRunKeepsEveryItemInItsOrder) {
    // Items with i % 1000 == 7 (7, 1007, …, 32007) are trashed: 33 of 33,000, leaving 32,967
    // bookmarks plus folder "f" expected.
    std::vector<JoinedBookmark> bookmarks;
    Strings expected;
    for (int i = 0; i < 33'000; ++i) {
        const std::string id = std::to_string(i);
        bookmarks.push_back(
            makeBookmark(id, "n" + id, "https://h.io/" + id, {}, i % 1000 == 7 ? "trashed" : "active"));
        if (i % 1000 != 7) {
            expected.push_back(kBookmarkIdentifierPrefix + id);
        }
    }
    // The folder follows all bookmarks in the index call.
    expected.push_back(kFolderIdentifierPrefix + std::string("f"));
    source.current = inputs(std::move(bookmarks), {makeFolder("f", "F")});
    auto indexer = make();
    indexer->start();
    queue.advance(1s);
    // Only a wipe and an index call: with no prior snapshot there is nothing stale to delete.
    ASSERT_EQ(fake->calls->size(), 2u);
    // Exact equality, so the items built on several threads keep their input order.
    EXPECT_EQ((*fake->calls)[1].keys, expected);
    EXPECT_EQ(indexer->lastIndexedIds(), IdSet(expected.begin(), expected.end()));
}

// The test asserts nothing: it passes when a run that is still pending after the subscriptions end
// and the indexer is destroyed does nothing.
TEST_F(SpotlightIndexerTest, EndedSubscriptionsAndADestroyedIndexerStopEverything) {
    auto indexer = make();
    indexer->start();
    indexer->clearSubscriptions();
    source.observer = nullptr;
    // 100 ms is under the 200 ms debounce, so the first run is still pending when the indexer is
    // reset.
    queue.advance(100ms);
    indexer.reset();  // the pending item finds no indexer
    queue.advance(1s);
}

// Without a container the snapshot, like the index, goes to a directory of
// the user's own, never under a fixed name into the shared temporary directory.
TEST_F(SpotlightIndexerTest, WithoutAContainerTheSnapshotGoesToAPrivateDirectory) {
    testing::TempDir runtime;
    testing::TempDir tmp;
    ::chmod(runtime.path().c_str(), 0700);
    testing::ScopedEnv temporary("TMPDIR", tmp.path().c_str());
    // The fallback name carries the effective user id, so each user has a separate directory under
    // `TMPDIR`.
    const std::string fallback = "app.quorvane.Quorvane-" + std::to_string(::geteuid());
    struct Case {
        const char* runtimeDirectory;
        std::filesystem::path expected;
    };
    // With `XDG_RUNTIME_DIR` set the directory is "app.quorvane.Quorvane" inside it; unset, it is
    // the per-user name inside `TMPDIR`.
    for (const Case& c :
         {Case{runtime.path().c_str(), runtime / "app.quorvane.Quorvane"}, Case{nullptr, tmp / fallback}}) {
        testing::ScopedEnv runtimeDirectory("XDG_RUNTIME_DIR", c.runtimeDirectory);
        ASSERT_EQ(SpotlightIndexer::spotlightDirectory(std::nullopt), c.expected);
        source.current = inputs({makeBookmark("1", "One", "https://a.io/")});
        auto index = std::make_unique<FakeIndex>(queue);
        // No directory is given here, so the indexer places the snapshot via
        // `spotlightDirectory(std::nullopt)`.
        SpotlightIndexer indexer(SpotlightIndexer::Dependencies{source, std::move(index), std::nullopt,
                                                                std::nullopt, queue, queue, 200ms});
        EXPECT_EQ(indexer.snapshotURL(), c.expected / kSpotlightSnapshotFileName);
        indexer.start();
        queue.advance(1s);
        struct stat info {};
        ASSERT_EQ(::stat(indexer.snapshotURL().c_str(), &info), 0);
        // The snapshot file is readable and writable by its owner only, mode 0600.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Nothing of ours lies in the temporary directory but our own directory.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        names.push_back(entry.path().filename().string());
    }
    // The temporary directory holds only the per-user directory, with no snapshot file beside it.
    EXPECT_EQ(names, Strings{fallback});

    // Where what stands at that name is refused, there is no place at all.
    std::filesystem::remove_all(tmp / fallback);
    // A symlink at the fallback name is refused, so with no runtime directory no location is
    // returned.
    std::filesystem::create_directory_symlink(runtime.path(), tmp / fallback);
    testing::ScopedEnv runtimeDirectory("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(SpotlightIndexer::spotlightDirectory(std::nullopt), std::nullopt);
    // A directory passed in is returned unchanged.
    EXPECT_EQ(SpotlightIndexer::spotlightDirectory(dir.path()), dir.path());
}

// `missingFrom` returns the entries of `mine` absent from `theirs`, sorted and each once; `size`
// counts distinct ids.
TEST(SortedIds, PackedIdsCompareAsASetOfStrings) {
    struct Case {
        const char* name;
        Strings mine;
        Strings theirs;
        Strings missing;
    };
    // The order is by bytes: "" sorts first, and "a.10" comes before "a.2"; a duplicate "b" is
    // reported once.
    const Case cases[] = {
        {"none", {}, {"a"}, {}},
        {"all gone", {"b", "a"}, {}, {"a", "b"}},
        {"duplicates once", {"b", "a", "b", ""}, {"a"}, {"", "b"}},
        {"interleaved", {"a.1", "a.10", "a.2", "z"}, {"a.10", "b", "z"}, {"a.1", "a.2"}},
        {"prefixes differ", {"app.x", "app.xy"}, {"app.xy"}, {"app.x"}},
        {"bytes, not letters", {"\xc3\xa9", "e", "E"}, {"e"}, {"E", "\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        const SortedIds mine(c.mine);
        EXPECT_EQ(mine.missingFrom(SortedIds(c.theirs)), c.missing) << c.name;
        EXPECT_EQ(mine.toSet(), IdSet(c.mine.begin(), c.mine.end())) << c.name;
        EXPECT_EQ(mine.size(), mine.toSet().size()) << c.name;
    }
}

// Identifiers given as a prefix and the rest sort and compare as their joined
// bytes, whichever piece a difference falls in.
TEST(SortedIds, TwoPieceIdsSortAsTheirBytesAndKeepTheirDigests) {
    using Entry = SortedIds::Entry;
    // Joined, the eight entries are app.fb(1), app.fa(2), app.fa(3), app.g(4), app.(5), app.bx(6),
    // app.bx(7) and app.f(8), which leave six distinct ids.
    const SortedIds ids(std::vector<Entry>{
        {"app.f", "b", 1}, {"app.", "fa", 2}, {"app.fa", "", 3}, {"ap", "p.g", 4}, {"", "app.", 5},
        {"app.b", "x", 6}, {"app.b", "x", 7}, {"app.", "f", 8}});
    Strings order;
    // Indexing yields the joined string of prefix and rest.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        order.emplace_back(ids[i]);
    }
    EXPECT_EQ(order, (Strings{"app.", "app.bx", "app.f", "app.fa", "app.fb", "app.g"}));
    struct Case {
        std::string_view prefix;
        std::string_view rest;
        std::uint64_t digest;
    };
    // A digest is found from any split of the same bytes, as with "" + "app.fb" giving 1; an id
    // given twice here, or one not present, gives 0.
    for (const Case& c : {Case{"app.f", "a", 0},  // given twice: "app.fa" and "app.fa"
                          Case{"a", "pp.bx", 0},  // given twice with two digests
                          Case{"", "app.fb", 1}, Case{"app.g", "", 4}, Case{"app.", "", 5},
                          Case{"app.", "f", 8}, Case{"app.", "c", 0}, Case{"z", "", 0}, Case{"", "", 0}}) {
        EXPECT_EQ(ids.digest(c.prefix, c.rest), c.digest) << c.prefix << c.rest;
    }
    EXPECT_EQ(SortedIds(Strings{"app.fb"}).digest("app.", "fb"), 0u);  // a snapshot's: none known
}

// Items that differ in any stored field, or only in where one field ends and
// the next begins, have different digests; the identifier is the key.
TEST(SpotlightItems, ItemsThatDifferHaveDifferentDigests) {
    // Each variant below changes the base in one way; all must yield distinct digests.
    SearchableItem base;
    base.uniqueIdentifier = "app.quorvane.bookmark.1";
    base.domainIdentifier = kBookmarkDomain;
    base.contentType = kURLContentType;
    base.title = "One";
    base.keywords = {"ab", "c"};
    // "keywords cut elsewhere" keeps the joined bytes "abc", and "title into the type" moves "One"
    // from the title to the end of the type, so the digest must mark where fields end; an empty
    // URL must differ from no URL.
    std::vector<std::pair<const char*, std::function<void(SearchableItem&)>>> variants = {
        {"as it is", [](SearchableItem&) {}},
        {"title", [](SearchableItem& i) { i.title = "Two"; }},
        {"empty URL", [](SearchableItem& i) { i.contentURL = ""; }},
        {"URL", [](SearchableItem& i) { i.contentURL = "https://a.io/"; }},
        {"empty description", [](SearchableItem& i) { i.contentDescription = ""; }},
        {"keywords cut elsewhere", [](SearchableItem& i) { i.keywords = {"a", "bc"}; }},
        {"one keyword more", [](SearchableItem& i) { i.keywords.push_back(""); }},
        {"title into the type", [](SearchableItem& i) { i.contentType += "One"; i.title = ""; }},
        {"domain", [](SearchableItem& i) { i.domainIdentifier = kFolderDomain; }},
    };
    std::map<std::uint64_t, const char*> seen;
    for (auto& [name, edit] : variants) {
        SearchableItem item = base;
        edit(item);
        // `emplace` fails on a repeated digest, and `at` then names the variant that produced it
        // first.
        auto [at, added] = seen.emplace(itemDigest(item), name);
        EXPECT_TRUE(added) << name << " has the digest of " << at->second;
    }
    SearchableItem renamed = base;
    renamed.uniqueIdentifier = "app.quorvane.bookmark.2";
    // The identifier is left out of the digest, so only the content is compared.
    EXPECT_EQ(itemDigest(renamed), itemDigest(base));
}

// After the first run, a run sends the index only the items that differ from
// what it holds; after a failed operation it sends every item again, and a run
// compared with digests an earlier run has since replaced is built again.
TEST_F(SpotlightIndexerTest, LaterRunsSendOnlyWhatChanged) {
    auto bookmarks = [](const char* secondName) {
        return std::vector<JoinedBookmark>{makeBookmark("1", "One", "https://a.io/"),
                                           makeBookmark("2", secondName, "https://b.io/")};
    };
    source.current = inputs(bookmarks("Two"), {makeFolder("f", "F")});
    auto indexer = make();
    indexer->start();
    queue.advance(1s);
    ASSERT_EQ(fake->calls->size(), 2u);
    // The first run sends all three items: two bookmarks and one folder.
    EXPECT_EQ((*fake->calls)[1].keys.size(), 3u);

    // Runs one change and returns the ids of the index calls only, ignoring deletes.
    auto sent = [&](SpotlightInputs next) {
        fake->calls->clear();
        source.assign(std::move(next));
        queue.advance(1s);
        Strings indexed;
        for (const auto& call : *fake->calls) {
            if (call.operation == "index") {
                indexed.insert(indexed.end(), call.keys.begin(), call.keys.end());
            }
        }
        return indexed;
    };
    // Renaming bookmark 2 sends only it; renaming the folder next sends only the folder.
    EXPECT_EQ(sent(inputs(bookmarks("Deux"), {makeFolder("f", "F")})), Strings{"app.quorvane.bookmark.2"});
    EXPECT_EQ(sent(inputs(bookmarks("Deux"), {makeFolder("f", "G")})), Strings{"app.quorvane.folder.f"});
    // With nothing changed, the run makes no call of any kind.
    EXPECT_EQ(sent(inputs(bookmarks("Deux"), {makeFolder("f", "G")})), Strings{});
    EXPECT_TRUE(fake->calls->empty());  // nothing changed, nothing removed: no call at all

    fake->failWith = IndexError{"SQLite", 5};
    LogCapture log;
    // The failed index call is still recorded as sent; the run after the failure sends all three
    // items again, though only bookmark 2 changed back.
    EXPECT_EQ(sent(inputs(bookmarks("Drei"), {makeFolder("f", "G")})), Strings{"app.quorvane.bookmark.2"});
    fake->failWith.reset();
    EXPECT_EQ(sent(inputs(bookmarks("Deux"), {makeFolder("f", "G")})),
              (Strings{"app.quorvane.bookmark.1", "app.quorvane.bookmark.2", "app.quorvane.folder.f"}));

    // Run A sends "Zwei" and waits; B is built meanwhile against the digests
    // before A, where "Deux" is unchanged. Applied as built it would leave
    // "Zwei" in the index.
    fake->hold = true;
    // Run A sends "Zwei" and is parked; run B sees "Deux" unchanged against the digests from
    // before A, and so sends nothing.
    EXPECT_EQ(sent(inputs(bookmarks("Zwei"), {makeFolder("f", "G")})), Strings{"app.quorvane.bookmark.2"});
    EXPECT_EQ(sent(inputs(bookmarks("Deux"), {makeFolder("f", "G")})), Strings{});
    fake->hold = false;
    fake->calls->clear();
    (*fake->held)[0](std::nullopt);
    queue.advance(1s);
    // Once A is released, B is built again against A's digests and sends bookmark 2 with "Deux".
    ASSERT_FALSE(fake->calls->empty());
    EXPECT_EQ((*fake->calls)[0].operation, "index");
    EXPECT_EQ((*fake->calls)[0].keys, Strings{"app.quorvane.bookmark.2"});
    EXPECT_EQ(indexer->lastIndexedIds(),
              (IdSet{"app.quorvane.bookmark.1", "app.quorvane.bookmark.2", "app.quorvane.folder.f"}));
}

// Over the real index: after every change, whatever few items a run sends,
// a search finds what the records hold now, no more and no less.
TEST_F(SpotlightIndexerTest, TheRealIndexFollowsEveryChange) {
    // Uses the SQLite index and a reader on the same file, with no debounce.
    auto index = std::make_unique<SqliteSearchIndex>(dir / kSearchIndexFileName, queue);
    SpotlightIndexer indexer(
        SpotlightIndexer::Dependencies{source, std::move(index), std::nullopt, dir.path(), queue, queue, 0ms});
    SearchIndexReader reader(dir / kSearchIndexFileName);
    // Each completed run writes or skips one snapshot, so the sum counts finished runs.
    auto runs = [&] { return indexer.snapshotWrites() + indexer.snapshotWritesSkipped(); };
    // Advances the queue 1 ms and sleeps 1 ms, up to 5000 times, until the run count grows; it
    // fails if no run ends.
    auto settle = [&](std::size_t before) {
        for (int i = 0; i < 5000 && runs() == before; ++i) {
            queue.advance(1ms);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GT(runs(), before) << "the run did not end";
    };
    auto assign = [&](const char* second, bool withFirst) {
        std::vector<JoinedBookmark> bookmarks;
        if (withFirst) {
            bookmarks.push_back(makeBookmark("1", "Alpha guide", "https://a.io/"));
        }
        bookmarks.push_back(makeBookmark("2", second, "https://b.io/"));
        const std::size_t before = runs();
        source.assign(inputs(std::move(bookmarks), {makeFolder("f", "Projects")}));
        settle(before);
    };
    struct Case {
        const char* step;
        const char* second;
        bool withFirst;
        // Maps a search term to the ids it must find; an empty list means the term must find
        // nothing.
        std::map<std::string, Strings> found;
    };
    // Lower-case terms find capitalised title words; renames, removals and restorations must each
    // show in the next search.
    const Case cases[] = {
        {"first run", "Beta notes", true,
         {{"alpha", {"app.quorvane.bookmark.1"}}, {"beta", {"app.quorvane.bookmark.2"}},
          {"projects", {"app.quorvane.folder.f"}}}},
        {"renamed", "Gamma notes", true, {{"beta", {}}, {"gamma", {"app.quorvane.bookmark.2"}}}},
        {"renamed back", "Beta notes", true, {{"beta", {"app.quorvane.bookmark.2"}}, {"gamma", {}}}},
        {"removed", "Beta notes", false, {{"alpha", {}}, {"beta", {"app.quorvane.bookmark.2"}}}},
        {"unchanged", "Beta notes", false, {{"alpha", {}}, {"notes", {"app.quorvane.bookmark.2"}}}},
        {"back again", "Beta notes", true, {{"alpha", {"app.quorvane.bookmark.1"}}}},
    };
    const std::size_t before = runs();
    indexer.start();  // a first run over no records at all
    settle(before);
    for (const Case& c : cases) {
        assign(c.second, c.withFirst);
        for (const auto& [term, ids] : c.found) {
            EXPECT_EQ(reader.search({term}), ids) << c.step << ": " << term;
        }
    }
}

TEST(SpotlightRouting, RoutesBookmarksAndFoldersAndRefusesTheRest) {
    RecordingOpener opener;
    Logger logger("AppDelegate");
    Strings shown;
    // The lookup gives a URL for "b1", a relative one for "rel" and an empty one for "empty", and
    // none for any other id.
    SpotlightRoute route{[](const std::string& id) -> std::optional<std::string> {
                             if (id == "b1")
                                 return "https://example.com/";
                             if (id == "rel")
                                 return "foo/bar";
                             if (id == "empty")
                                 return "";
                             return std::nullopt;
                         },
                         [&](const std::string& folder) { shown.push_back(folder); }, opener, logger};
    // Defaults to the searchable-item action type with no web URL.
    auto activity = [](std::string identifier, std::optional<std::string> web = std::nullopt,
                       std::string type = kSearchableItemActionType) {
        return UserActivity{type, identifier, web};
    };
    struct Case {
        UserActivity activity;
        bool handled;
        const char* log;
    };
    LogCapture log;
    // A bookmark is opened from its looked-up URL, or else from the activity's web URL; relative
    // or empty URLs, missing bookmarks, other ids, other types and a missing identifier are not
    // handled.
    std::vector<Case> cases = {
        {activity("app.quorvane.bookmark.b1"), true, "urlOpener used (fallback VM lookup)"},
        {activity("app.quorvane.bookmark.zz", "https://web.example/"), true,
         "spotlight routing: urlOpener used"},
        {activity("app.quorvane.bookmark.gone"), false, "returning false, unhandled"},
        {activity("app.quorvane.bookmark.rel"), false, "returning false, unhandled"},
        {activity("app.quorvane.bookmark.empty"), false, "returning false, unhandled"},
        {activity("app.quorvane.folder.f1"), true, "showPopover called for folder=<private>"},
        {activity("app.quorvane.folder."), true, "showPopover called"},
        {activity("other.thing"), false, "returning false, unhandled"},
        {activity("app.quorvane.folder.f1", std::nullopt, "other.type"), false, "type=other.type"},
        {UserActivity{kSearchableItemActionType, std::nullopt, std::nullopt}, false, "identifier=nil"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(routeSpotlightActivity(c.activity, route), c.handled) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
        // The identifiers are logged as "<private>", so "f1" must never appear in the log.
        EXPECT_FALSE(log.contains("f1")) << "identifiers stay private";
    }
    // Only the two accepted URLs were opened, in case order.
    EXPECT_EQ(opener.opened, (Strings{"https://example.com/", "https://web.example/"}));
    // A folder id with an empty rest still reaches `showPopover`, with "".
    EXPECT_EQ(shown, (Strings{"f1", ""}));

    route.showPopover = nullptr;  // no menu-bar controller: still handled
    EXPECT_TRUE(routeSpotlightActivity(activity("app.quorvane.folder.f2"), route));
}

}  // namespace
}  // namespace quorvane
