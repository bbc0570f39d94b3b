/*
 * Tests BookmarkSyncEngine by driving it with a manual clock, a manual main queue, a counting
 * notification center and a store bridge whose reads a test can script. A pass reads the tree
 * through the bridge. It may then write the cache JSON into the app-group container, post the
 * cache-updated notification and append change events, and the tests check each of these plus the
 * log. `start()` runs the first pass, `tick()` runs one more, and `mainQueue.advance` fires the
 * half-second timer. The stop tests use a SerialQueue and a Gate to hold a pass mid-flight and
 * check what stop() waits for.
 */
#include "Sync/BookmarkSyncEngine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "BookmarkTreeBuilders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/FaultInjection.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Support/Gate.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::bookmark;
using testing::folder;
using testing::forest;
using testing::Gate;
using testing::TempDir;

// Logged by stop() only when it has to wait for a started pass or store read.
// APassQueuedBeforeStopDoesNotBegin checks that it is absent when nothing has begun.
constexpr std::string_view kStopWaits = "BookmarkSyncEngine stopping: waiting for the work in flight";

// A store whose reads the test scripts; without a script it reads its file.
class ScriptedBridge : public PlistBridge {
  public:
    using PlistBridge::PlistBridge;

    // The script is copied under the lock and called after the lock is released. A script can then
    // block at a Gate, or call back into the engine, without holding `mutex` against setScript.
    std::vector<BookmarkNode> readBookmarks() override {
        ++reads;
        std::function<std::vector<BookmarkNode>()> current;
        {
            std::lock_guard lock(mutex);
            current = script;
        }
        return current ? current() : PlistBridge::readBookmarks();
    }

    // An empty function clears the script, so later reads go back to the real file at the bridge's
    // path, as the missing-file test does.
    void setScript(std::function<std::vector<BookmarkNode>()> next) {
        std::lock_guard lock(mutex);
        script = std::move(next);
    }
    // The tree is captured once, and every read returns a copy of the same nodes until the script
    // is replaced.
    void setTree(std::vector<BookmarkNode> tree) {
        setScript([tree = std::move(tree)] { return tree; });
    }

    // Atomic because reads run on the store executor's thread while the test thread checks the
    // count.
    std::atomic<int> reads{0};

  private:
    std::mutex mutex;
    std::function<std::vector<BookmarkNode>()> script;
};

// Holds two folders, one subfolder and four bookmarks. One pass over it yields seven change
// events, hence `kSampleNodes`.
std::vector<BookmarkNode> sample() {
    return forest({folder("bar", "Bookmarks Bar",
                          {bookmark("a", "A", "https://a.example/"), bookmark("b", "B", "https://b.example/"),
                           bookmark("c", "C", "https://c.example/")}),
                   folder("menu", "Bookmarks Menu", {folder("sub", "Sub", {bookmark("d", "D")})})});
}
constexpr std::size_t kSampleNodes = 7;

// Index 0 is the forest's single top node, then its first child "bar", then bar's second child
// "b". Only b's title differs, so the difference is one "updated" event for "b".
std::vector<BookmarkNode> sampleWithBRenamed() {
    auto tree = sample();
    (*(*tree[0].children)[0].children)[1].title = "B renamed";
    return tree;
}

// Returns 0 when stat fails. An atomic write puts a new file in place, so an unchanged inode shows
// that the file was not rewritten.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Each test gets a fresh temporary directory, clock, queues and engine, so no file or counter
// carries over between tests.
class SyncEngineTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The app-group container. SetUp creates it, so the cache and event files can be written
    // there.
    std::filesystem::path container = dir.path() / "container";
    std::filesystem::path bookmarksPath = dir.path() / "Bookmarks.plist";
    ManualClock clock;
    ManualMainQueue mainQueue{&clock};
    CountingNotificationCenter center;
    StoreExecutor executor{"app.quorvane.test.store"};
    // `noContainer` has no directory, so any engine built on it cannot write the cache.
    AppGroupManager appGroup{container};
    AppGroupManager noContainer{std::nullopt};
    // Reads `bookmarksPath` unless a script is set. Several tests leave that path absent to get a
    // missing-file read.
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>(bookmarksPath);
    LogCapture log;
    std::shared_ptr<BookmarkSyncEngine> engine;

    // The container must exist before the engine is made, since some tests check how the engine
    // treats the cache file already in it.
    void SetUp() override {
        std::filesystem::create_directories(container);
        engine = makeEngine(appGroup);
    }
    // The fault hook is set through a static call, so it is cleared here to keep it from reaching
    // the next test.
    void TearDown() override { FaultInjection::clearHook(); }

    // Passes run at once on the calling thread, so each tick is one whole
    // pass, unless `dispatch` runs them elsewhere.
    std::shared_ptr<BookmarkSyncEngine> makeEngine(
        AppGroupManager& group, double storeTimeout = 10,
        std::function<void(BookmarkSyncEngine::Task)> dispatch = {}) {
        // The default runs each pass inline inside start() or tick(), so a test can check the
        // results right after the call returns.
        if (!dispatch) {
            dispatch = [](BookmarkSyncEngine::Task task) { task(); };
        }
        // `storeTimeout` is in seconds and bounds each store read. `stopWait` is left at its
        // default, which StopGivesUpOnWorkThatOutlastsItsWait shows is 10 s.
        BookmarkSyncEngine::Environment environment{mainQueue,           center,      executor, clock,
                                                    std::move(dispatch), storeTimeout};
        return BookmarkSyncEngine::create(bridge, group, std::move(environment));
    }

    // Holds the first atomic write (the first pass's cache) at `gate` just
    // before its file goes in place.
    static void holdFirstCacheWrite(const Gate& gate) {
        // The hook sees every fault point. Only the first "atomicWrite.rename" blocks, because
        // `exchange(false)` returns true just once, so later writes pass straight through.
        // Returning 0 injects no error.
        FaultInjection::setHook([held = gate.handle(),
                                 first = std::make_shared<std::atomic<bool>>(true)](std::string_view point) {
            if (point == "atomicWrite.rename" && first->exchange(false)) {
                held.pass();
            }
            return 0;
        });
    }

    // Runs passes on `queue`, each after the one before.
    static std::function<void(BookmarkSyncEngine::Task)> on(SerialQueue& queue) {
        // The queue is captured by reference, so tests drain it with `sync` before it leaves
        // scope.
        return [&queue](BookmarkSyncEngine::Task task) { queue.async(std::move(task)); };
    }
    // Holds every read of the bookmarks file at `gate`.
    void holdReads(const Gate& gate) {
        // Every read blocks at the gate and then returns the sample tree. This includes reads the
        // store keeps running after a pass has timed out.
        bridge->setScript([held = gate.handle()] {
            held.pass();
            return sample();
        });
    }
    // Stops the engine while `gate` holds its work: stop() says it waits,
    // and returns once the work goes on.
    ::testing::AssertionResult stopsOnceHeldWorkEnds(const Gate& gate) {
        // While the gate holds the work, the predicate must see the waiting line and no "stopped"
        // line. The helper's result tells whether stop() then returned once the work was let go.
        return testing::waitsForHeldWork(
            gate, [this] { engine->stop(); },
            [this] { return log.contains(kStopWaits) && !log.contains("BookmarkSyncEngine stopped"); });
    }

    // Where in the log the first line holding `text` is; the end when none does.
    std::size_t logPosition(std::string_view text) const {
        // When no message holds `text`, the result is `messages.size()`. An EXPECT_LT whose left
        // side is missing then fails rather than passing by accident.
        const std::vector<std::string> messages = log.messages();
        std::size_t at = 0;
        while (at < messages.size() && messages[at].find(text) == std::string::npos) {
            ++at;
        }
        return at;
    }

    std::optional<json::object> cache() const { return appGroup.readJSON(kBookmarksCacheFile); }
    std::string cacheText() const { return dir.read("container/bookmarks-cache.json"); }
    int posts() const { return center.postCount(kCacheUpdatedNotification); }
    std::vector<json::object> events() const {
        // A log that can't be read counts as no events, so `events().empty()` also holds when the
        // file was never made.
        auto read = appGroup.readChangeEvents(-1);
        return read ? read->events : std::vector<json::object>{};
    }
    std::vector<std::string> eventSummary() const {
        std::vector<std::string> lines;
        for (const auto& event : events()) {
            // A missing "type" or "id" shows as "?", so a malformed event still gives one line.
            lines.push_back(jsonString(event, "type").value_or("?") + ":" +
                            jsonString(event, "id").value_or("?"));
        }
        return lines;
    }
    void expectIdle() { EXPECT_FALSE(engine->isReadLoopActive()); }
};

// Well-formed texts of one to four UTF-8 bytes, the empty text, and malformed input are listed. A
// lone 0xFF and a truncated three-byte sequence expect the same value as the empty text.
TEST(SyncEngineFingerprint, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "5381"},     {"abc", "193409669"},    {"\u00e9", "177484"}, {"\U0001F516", "213171"},
        {"\xff", "5381"}, {"abc\xe2\x82", "5381"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(BookmarkSyncEngine::fingerprint(text), expected) << text;
    }
}

TEST(SyncEngineEncoding, KeysAreSortedAndTextsEscaped) {
    BookmarkNode node = bookmark("x\"1", "T\n\\\x01", "https://u/");
    node.parentId = "p";
    node.index = 2;
    node.dateAdded = 1700000000000.5;
    BookmarkNode parent = folder("p", "F", {node});
    EXPECT_EQ(
        BookmarkSyncEngine::encodeForest({parent}),
        R"([{"children":[{"dateAdded":1700000000000.5,"id":"x\"1","index":2,"parentId":"p",)"
        R"("title":"T\n\\\u0001","type":"bookmark","url":"https://u/"}],"id":"p","title":"F","type":"folder"}])");
    EXPECT_EQ(BookmarkSyncEngine::encodeForest({}), "[]");
    // A title ending in a lone lead byte (0xC3) makes encoding throw instead of emitting bad JSON.
    EXPECT_THROW(BookmarkSyncEngine::encodeForest({bookmark("x", "bad \xc3")}), std::invalid_argument);
    // What is encoded parses back to the same nodes.
    auto parsed = parseJson(BookmarkSyncEngine::encodeForest(sample()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(BookmarkNode::fromJson(parsed->as_array()[0]), sample()[0]);
}

// Expects exactly three cache keys: permissionStatus, timestamp and tree. The stored fingerprint
// is that of the encoded forest, so an unchanged tree re-encodes to the same fingerprint on later
// passes.
TEST_F(SyncEngineTest, TheFirstPassPublishesTheTreeAndReportsEveryNode) {
    bridge->setTree(sample());
    engine->start();
    auto written = cache();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 3u);
    EXPECT_EQ(jsonString(*written, "permissionStatus"), "granted");
    EXPECT_EQ(jsonInt(*written, "timestamp"), clock.nowMilliseconds());
    const json::array* tree = jsonArray(*written, "tree");
    ASSERT_TRUE(tree && tree->size() == 1);
    EXPECT_EQ(BookmarkNode::fromJson((*tree)[0]), sample()[0]);
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(events().size(), kSampleNodes);
    EXPECT_EQ(engine->lastFingerprint(),
              BookmarkSyncEngine::fingerprint(BookmarkSyncEngine::encodeForest(sample())));
    EXPECT_EQ(*engine->previousTree(), sample());
    EXPECT_TRUE(log.contains("BookmarkSyncEngine starting"));
    EXPECT_EQ(log.count("Cache updated"), 1u);
    EXPECT_TRUE(log.contains("Appended 7 change events to queue"));
    expectIdle();
}

// Two reads show the second pass did read. Unchanged inodes for both the cache and the event log
// show that neither file was replaced, and the post count stays at 1.
TEST_F(SyncEngineTest, ASecondPassOverTheSameTreeWritesPostsAndAppendsNothing) {
    bridge->setTree(sample());
    engine->start();
    const ino_t cacheInode = inodeOf(container / kBookmarksCacheFile);
    const ino_t logInode = inodeOf(container / "bookmark-changes.json");
    clock.advance(5s);
    engine->tick();
    EXPECT_EQ(bridge->reads, 2);
    EXPECT_EQ(inodeOf(container / kBookmarksCacheFile), cacheInode);
    EXPECT_EQ(inodeOf(container / "bookmark-changes.json"), logInode);
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(log.count("Cache updated"), 1u);
    expectIdle();
}

// The new event carries `_offset` 7, right after the seven events of the first pass. Only the
// renamed node is reported.
TEST_F(SyncEngineTest, AChangedTreeIsPublishedAndItsDifferenceAppended) {
    bridge->setTree(sample());
    engine->start();
    bridge->setTree(sampleWithBRenamed());
    engine->tick();
    EXPECT_EQ(posts(), 2);
    ASSERT_EQ(events().size(), kSampleNodes + 1);
    EXPECT_EQ(
        serializeJson(events().back()),
        R"({"type":"updated","id":"b","nodeType":"bookmark","title":"B renamed","url":"https://b.example/","_offset":7})");
}

// With neither a bookmarks file nor an earlier cache, the empty read is accepted. It is published
// as granted with an empty tree, and it yields no events.
TEST_F(SyncEngineTest, AMissingFileWithoutACacheGivesAGrantedEmptyCache) {
    engine->start();
    auto written = cache();
    ASSERT_TRUE(written);
    EXPECT_EQ(jsonString(*written, "permissionStatus"), "granted");
    ASSERT_TRUE(jsonArray(*written, "tree"));
    EXPECT_TRUE(jsonArray(*written, "tree")->empty());
    EXPECT_EQ(posts(), 1);
    EXPECT_TRUE(events().empty());
}

// An earlier granted cache with a non-empty tree makes an empty read suspect. The cache stays
// byte-for-byte as it was, nothing is posted and no fingerprint is kept.
TEST_F(SyncEngineTest, AMissingFileAfterAnEarlierGrantedTreeIsRefused) {
    const std::string earlier = R"({"timestamp":1,"permissionStatus":"granted","tree":[{"id":"root____"}]})";
    dir.write("container/bookmarks-cache.json", earlier);
    engine->start();
    EXPECT_EQ(cacheText(), earlier);
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(log.contains(
        "Read loop: Safari's bookmarks read as empty after a tree was seen; keeping the last tree"));
    EXPECT_FALSE(engine->lastFingerprint());
    expectIdle();
}

// Each earlier cache here fails to show a granted, non-empty tree array. The cases are a denial,
// an empty array, an object in place of the array, no tree, a top-level array, and text that isn't
// JSON. Each one, and having no container at all, lets an empty read be accepted.
TEST_F(SyncEngineTest, AnUnusableEarlierCacheLetsAnEmptyReadThrough) {
    const std::vector<std::string> caches = {
        R"({"permissionStatus":"denied","tree":[{"id":"root____"}]})",
        R"({"permissionStatus":"granted","tree":[]})",
        R"({"permissionStatus":"granted","tree":{}})",
        R"({"permissionStatus":"granted"})",
        R"([1,2])",
        "not json",
    };
    for (const std::string& earlier : caches) {
        dir.write("container/bookmarks-cache.json", earlier);
        auto fresh = makeEngine(appGroup);
        EXPECT_TRUE(fresh->shouldAcceptEmptyTree()) << earlier;
    }
    EXPECT_TRUE(makeEngine(noContainer)->shouldAcceptEmptyTree());
}

// After the refusal, the same tree read again matches the fingerprint kept from the first pass. So
// the cache, the post count and the events all stay unchanged.
TEST_F(SyncEngineTest, AnEmptyReadAfterATreeInTheSameRunIsRefused) {
    bridge->setTree(sample());
    engine->start();
    const std::string published = cacheText();
    bridge->setTree({});
    engine->tick();
    EXPECT_EQ(log.count("read as empty after a tree was seen"), 1u);
    EXPECT_EQ(cacheText(), published);
    bridge->setTree(sample());
    engine->tick();
    EXPECT_EQ(cacheText(), published);
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(events().size(), kSampleNodes);
}

// A directory at the bookmarks path is a plain read error, not a denial. It is logged once over
// several passes, and the engine keeps running.
TEST_F(SyncEngineTest, ADirectoryInPlaceOfTheBookmarksFileIsAnErrorTheLoopGetsPast) {
    std::filesystem::create_directories(bookmarksPath / "child");
    engine->start();
    // Runs what start() queued on the main queue before time is advanced. The timer tests show
    // that reads then follow every 500 ms.
    mainQueue.runPending();
    mainQueue.advance(2s);
    EXPECT_FALSE(log.contains("TCC permission denied"));
    EXPECT_EQ(log.count("Read loop error: \"" + bookmarksPath.string() + "\" is a directory"), 1u);
    EXPECT_FALSE(cache()) << "nothing was read, so nothing is published";
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(engine->isRunning());

    // The file back: read by the next pass, without a restart.
    std::filesystem::remove_all(bookmarksPath);
    writeFileAtomically(bookmarksPath,
                        BinaryPropertyList::write(tools::BookmarkFileGenerator(20, 1).generate()));
    mainQueue.advance(500ms);
    auto written = cache();
    ASSERT_TRUE(written);
    EXPECT_EQ(jsonString(*written, "permissionStatus"), "granted");
    EXPECT_FALSE(jsonArray(*written, "tree")->empty());
    EXPECT_EQ(posts(), 1);
    expectIdle();
}

// The hook refuses only the first whole-file read. That turns the first pass into a denial, which
// writes a denied empty cache, posts it and stops the engine.
TEST_F(SyncEngineTest, ARefusedOpeningIsADenialThatStopsTheLoop) {
    writeFileAtomically(bookmarksPath,
                        BinaryPropertyList::write(tools::BookmarkFileGenerator(20, 1).generate()));
    // The bookmarks file's opening is the pass's first read.
    auto refusals = std::make_shared<std::atomic<int>>(1);
    FaultInjection::setHook([refusals](std::string_view point) {
        // The first call's `fetch_sub` returns 1, which injects EACCES. Every later call returns 0
        // or less, which injects nothing.
        return point == "readWholeFile" && refusals->fetch_sub(1) > 0 ? EACCES : 0;
    });
    engine->start();
    FaultInjection::clearHook();
    auto written = cache();
    ASSERT_TRUE(written);
    EXPECT_EQ(jsonString(*written, "permissionStatus"), "denied");
    EXPECT_TRUE(jsonArray(*written, "tree")->empty());
    EXPECT_EQ(posts(), 1);
    EXPECT_TRUE(log.contains("TCC permission denied — stopping read loop"));
    EXPECT_TRUE(log.contains("BookmarkSyncEngine stopped"));
    EXPECT_FALSE(engine->isRunning());
    expectIdle();

    // After the stop, neither a tick nor the timer reads again, so `reads` stays at the single
    // denied read.
    engine->tick();
    mainQueue.advance(3s);
    EXPECT_EQ(bridge->reads, 1);
    EXPECT_EQ(posts(), 1);
}

// An empty file is read and fails on each pass. One hundred fifty seconds at two passes a second
// is at least 300 reads, yet the same error is logged only at 0, 60 and 120 s, which is three
// lines.
TEST_F(SyncEngineTest, AnUnreadableFileIsLoggedWithItsPathOnceAMinute) {
    dir.write("Bookmarks.plist", "");
    engine->start();
    mainQueue.runPending();
    // Two and a half minutes of passes, twice a second.
    mainQueue.advance(150s);
    EXPECT_GE(bridge->reads, 300);
    const std::string line = "Read loop error: \"" + bookmarksPath.string() + "\" is empty";
    EXPECT_EQ(log.count("Read loop error:"), 3u);
    EXPECT_EQ(log.count(line), 3u);

    // Another fault is told at once.
    dir.write("Bookmarks.plist", "This is not a bookmarks file.\n");
    mainQueue.advance(500ms);
    EXPECT_EQ(log.count("Read loop error: \"" + bookmarksPath.string() + "\" is not a property list"), 1u);

    // Read well once, the same fault again is a new one.
    writeFileAtomically(bookmarksPath,
                        BinaryPropertyList::write(tools::BookmarkFileGenerator(20, 1).generate()));
    mainQueue.advance(500ms);
    EXPECT_EQ(posts(), 1);
    dir.write("Bookmarks.plist", "");
    mainQueue.advance(500ms);
    EXPECT_EQ(log.count(line), 4u);
    EXPECT_TRUE(engine->isRunning());
}

TEST_F(SyncEngineTest, AMissingFileIsToldOnceWithItsPathAndSoIsItsArrival) {
    bridge->setTree(sample());
    engine->start();
    mainQueue.runPending();
    // Clearing the script sends reads to `bookmarksPath`, which no test step has created yet, so
    // each pass finds no file.
    bridge->setScript({});
    mainQueue.advance(10s);
    const std::string missing = "Read loop: no bookmarks file at \"" + bookmarksPath.string() + "\"";
    EXPECT_EQ(log.count(missing), 1u);
    // Empty reads after a tree are refused, and said so once a minute too.
    EXPECT_EQ(log.count("read as empty after a tree was seen"), 1u);

    writeFileAtomically(bookmarksPath,
                        BinaryPropertyList::write(tools::BookmarkFileGenerator(20, 1).generate()));
    // The file's arrival is logged once, and the missing-file line is not repeated. The new tree
    // differs from sample, so it is published as the second post.
    mainQueue.advance(2s);
    EXPECT_EQ(log.count("Read loop: a bookmarks file is at \"" + bookmarksPath.string() + "\" now"), 1u);
    EXPECT_EQ(log.count(missing), 1u);
    EXPECT_EQ(posts(), 2);
}

// The denial is posted even though there is no container to write the cache into, and the engine
// still stops.
TEST_F(SyncEngineTest, ADenialIsPostedEvenWhenTheCacheCannotBeWritten) {
    engine = makeEngine(noContainer);
    bridge->setScript([]() -> std::vector<BookmarkNode> { throw BookmarkBridgeError::permissionDenied(); });
    engine->start();
    EXPECT_EQ(posts(), 1);
    EXPECT_FALSE(engine->isRunning());
}

// Each case, whether a bridge error, a script failure, a generic exception or a title that fails
// encoding, is logged with its message. None of them changes the cache text or the fingerprint, or
// stops the engine.
TEST_F(SyncEngineTest, OtherErrorsAreLoggedAndChangeNothing) {
    struct Case {
        std::function<std::vector<BookmarkNode>()> read;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[]() -> std::vector<BookmarkNode> { throw BookmarkBridgeError::decodingFailed(); },
         "Read loop error: The operation couldn\u2019t be completed. (Quorvane.BookmarkBridgeError error "
         "3.)"},
        {[]() -> std::vector<BookmarkNode> { throw BookmarkBridgeError::scriptFailed("Safari said no"); },
         "Read loop error: Safari said no"},
        {[]() -> std::vector<BookmarkNode> { throw std::runtime_error("disk on fire"); },
         "Read loop error: disk on fire"},
        {[] { return forest({bookmark("x", "bad \xc3")}); },
         "Read loop error: A bookmark text is not valid UTF-8"},
    };
    engine->start();  // a missing file: a granted, empty cache
    const std::string published = cacheText();
    // Taken after the first pass, so each case is compared with the state of a granted empty
    // publish.
    const auto fingerprint = engine->lastFingerprint();
    for (const Case& c : cases) {
        bridge->setScript(c.read);
        engine->tick();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_EQ(cacheText(), published);
        EXPECT_EQ(engine->lastFingerprint(), fingerprint);
        EXPECT_TRUE(engine->isRunning());
        expectIdle();
    }
    EXPECT_EQ(posts(), 1);
}

// The read runs on the store executor with a 0.2 s limit. The log reports whole seconds, so the
// message says "after 0s".
TEST_F(SyncEngineTest, ASlowReadTimesOutAndTicksMeanwhileStartNothing) {
    engine = makeEngine(appGroup, 0.2);
    // The read outlives the test's wait; it must not outlive what it uses.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ticked = std::make_shared<std::promise<void>>();
    auto tickReturned = ticked->get_future();
    // Captures only shared pointers besides `this`. The read keeps spinning on the store thread
    // after the test's wait gives up, and the values it uses must outlive the test body.
    bridge->setScript([this, release, ticked] {
        // A tick while the first pass is in flight must start no second pass. `reads` staying at 1
        // proves it.
        engine->tick();
        ticked->set_value();
        while (!*release) {
            std::this_thread::sleep_for(5ms);
        }
        return sample();
    });
    engine->start();
    // The tick on the store thread uses the engine: it ends before the engine does.
    tickReturned.wait();
    // The timed-out pass publishes nothing and keeps no fingerprint, and the loop reports idle
    // even though the read still runs.
    EXPECT_TRUE(log.contains("Read loop error: Operation timed out after 0s"));
    EXPECT_EQ(bridge->reads, 1);
    EXPECT_FALSE(engine->lastFingerprint());
    EXPECT_FALSE(cache());
    expectIdle();
    *release = true;
    // And the read ends before the fixture it reads from.
    executor.runWithTimeout(10, [] {});
}

TEST_F(SyncEngineTest, RunOnMainThreadWithTimeoutHandsBackValuesAndErrors) {
    // The value comes back to the caller, and a BookmarkBridgeError thrown inside comes back as
    // that same error.
    EXPECT_EQ(engine->runOnMainThreadWithTimeout(10, [] { return 42; }), 42);
    try {
        engine->runOnMainThreadWithTimeout(10, []() -> int { throw BookmarkBridgeError::itemNotFound(); });
        ADD_FAILURE() << "no error";
    } catch (const BookmarkBridgeError& error) {
        EXPECT_EQ(error, BookmarkBridgeError::itemNotFound());
    }
    try {
        // Sleeping 1050 ms passes the one-second limit. The time-out is reported as a scriptFailed
        // error with the limit in whole seconds.
        engine->runOnMainThreadWithTimeout(1, [] { std::this_thread::sleep_for(1050ms); });
        ADD_FAILURE() << "no time-out";
    } catch (const BookmarkBridgeError& error) {
        EXPECT_EQ(error, BookmarkBridgeError::scriptFailed("Operation timed out after 1s"));
    }
}

// A non-empty directory at the cache path makes the cache write fail. The events are still
// appended, but nothing is posted and no fingerprint is kept, so the next pass publishes again.
TEST_F(SyncEngineTest, AFailedCacheWriteIsWrittenAgainWithoutRepeatingEvents) {
    std::filesystem::create_directories(container / kBookmarksCacheFile / "child");
    bridge->setTree(sample());
    engine->start();
    EXPECT_EQ(posts(), 0);
    EXPECT_FALSE(log.contains("Cache updated"));
    EXPECT_EQ(events().size(), kSampleNodes);
    EXPECT_FALSE(engine->lastFingerprint());
    expectIdle();

    std::filesystem::remove_all(container / kBookmarksCacheFile);
    // The retried publish succeeds without appending the seven events a second time. The pass
    // after it sees a matching fingerprint and posts nothing.
    engine->tick();
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(jsonString(*cache(), "permissionStatus"), "granted");
    EXPECT_EQ(events().size(), kSampleNodes);
    engine->tick();
    EXPECT_EQ(posts(), 1);
}

// With the event log blocked and the echo for "a" suppressing its event, six events fail to
// append. The previous tree stays empty and the echo is kept, so the next pass computes the same
// six again, while the cache is still posted.
TEST_F(SyncEngineTest, AFailedAppendIsLoggedAsAnErrorAndAppendedByTheNextPass) {
    std::filesystem::create_directories(container / "bookmark-changes.json" / "child");
    engine->addEchoEntry("a");
    bridge->setTree(sample());
    engine->start();
    EXPECT_TRUE(log.contains("Failed to append 6 change events to queue"));
    EXPECT_FALSE(log.contains("Appended"));
    EXPECT_TRUE(engine->previousTree()->empty());
    EXPECT_EQ(engine->echoIds(), std::set<std::string>{"a"});
    EXPECT_EQ(posts(), 1);
    expectIdle();

    std::filesystem::remove_all(container / "bookmark-changes.json");
    // The retry appends all six and consumes the echo. The following pass finds no difference, so
    // the count holds at six.
    engine->tick();
    EXPECT_TRUE(log.contains("Appended 6 change events to queue"));
    EXPECT_EQ(events().size(), kSampleNodes - 1);
    EXPECT_TRUE(engine->echoIds().empty());
    engine->tick();
    EXPECT_EQ(events().size(), kSampleNodes - 1);
}

// The echo for "a" hides its creation event, leaving six, and is used up by that pass.
TEST_F(SyncEngineTest, EchoIdsAreConsumedUntilTheyExpire) {
    engine->addEchoEntry("a");
    bridge->setTree(sample());
    engine->start();
    EXPECT_EQ(events().size(), kSampleNodes - 1);
    EXPECT_TRUE(engine->echoIds().empty());

    engine->addEchoEntry("b");
    // Sixty-one seconds puts "b"'s echo past its 60 s life. It no longer suppresses anything, so
    // the rename is reported and the expired entry is gone.
    clock.advance(61s);
    bridge->setTree(sampleWithBRenamed());
    engine->tick();
    EXPECT_EQ(eventSummary().back(), "updated:b");
    EXPECT_TRUE(engine->echoIds().empty());
}

// A changed tree whose only difference is echoed is still published. It appends nothing, and it
// clears every echo, including "a", which matched no change.
TEST_F(SyncEngineTest, AChangedPassWithoutDifferencesStillConsumesEchoIds) {
    bridge->setTree(sample());
    engine->start();
    engine->addEchoEntry("a");
    // The application itself retitled "bar": the tree changed, yet no event.
    auto retitled = sample();
    (*retitled[0].children)[0].title = "Bar";
    engine->addEchoEntry("bar");
    bridge->setTree(retitled);
    engine->tick();
    EXPECT_EQ(posts(), 2);
    EXPECT_EQ(events().size(), kSampleNodes);
    EXPECT_EQ(log.count("Appended"), 1u);
    EXPECT_TRUE(engine->echoIds().empty());
}

TEST_F(SyncEngineTest, EchoListOperations) {
    // Only objects with a non-empty string "id" become entries. That keeps both "x" items and "z",
    // three entries for two distinct ids, and removing "x" drops both of its entries.
    auto items = parseJson(R"([{"id":"x"},{"id":""},{"id":3},5,{"other":"y"},{"id":"x"},{"id":"z"}])");
    engine->addEchoEntries(items->as_array());
    EXPECT_EQ(engine->echoEntries().size(), 3u);
    EXPECT_EQ(engine->echoIds(), (std::set<std::string>{"x", "z"}));
    engine->removeEchoEntries({"x"});
    ASSERT_EQ(engine->echoEntries().size(), 1u);
    EXPECT_EQ(engine->echoEntries()[0].uuid, "z");

    // Exactly 60 s old stays; older goes.
    clock.advance(60s);
    engine->pruneEchoEntries();
    EXPECT_EQ(engine->echoEntries().size(), 1u);
    clock.advance(1ms);
    engine->pruneEchoEntries();
    EXPECT_TRUE(engine->echoEntries().empty());
}

// The first read happens in start(). After that, one read happens every 500 ms: none at 499 ms,
// one at 500 ms, and two more in the next second, for four in all.
TEST_F(SyncEngineTest, TheTimerTicksEveryHalfSecondUntilStopped) {
    bridge->setTree(sample());
    engine->start();
    EXPECT_EQ(bridge->reads, 1);
    mainQueue.runPending();
    mainQueue.advance(499ms);
    EXPECT_EQ(bridge->reads, 1);
    mainQueue.advance(1ms);
    EXPECT_EQ(bridge->reads, 2);
    mainQueue.advance(1s);
    EXPECT_EQ(bridge->reads, 4);
    // After stop() no timer fires and nothing is left pending on the main queue. Only the first
    // pass posts, since the tree never changed.
    engine->stop();
    mainQueue.advance(2s);
    EXPECT_EQ(bridge->reads, 4);
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
    EXPECT_TRUE(log.contains("BookmarkSyncEngine stopped"));
    EXPECT_EQ(posts(), 1);
}

// Dropping the test's only reference to the engine ends the timer too. No read follows and no
// main-queue work is left, so the timer does not keep the engine alive.
TEST_F(SyncEngineTest, TheTimerEndsWithTheEngine) {
    bridge->setTree(sample());
    engine->start();
    mainQueue.runPending();
    engine.reset();
    mainQueue.advance(2s);
    EXPECT_EQ(bridge->reads, 1);
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

// Uses the real file, since the scripted bridge can't show a skipped read. Ticks over an unchanged
// file leave `reads` flat, so the skip happens before `readBookmarks`.
TEST_F(SyncEngineTest, AnUntouchedFileIsNotReadAgain) {
    auto write = [&](std::uint64_t seed) {
        writeFileAtomically(bookmarksPath,
                            BinaryPropertyList::write(tools::BookmarkFileGenerator(60, seed).generate()));
    };
    write(1);
    // A file is trusted to be unchanged only once its times are clearly past.
    std::this_thread::sleep_for(1100ms);
    engine->start();
    ASSERT_EQ(posts(), 1);
    const int reads = bridge->reads;
    engine->tick();
    engine->tick();
    EXPECT_EQ(bridge->reads, reads);
    EXPECT_EQ(posts(), 1);

    // Rewriting with another seed changes the file, so the next tick reads it and publishes the
    // new tree.
    write(2);
    engine->tick();
    EXPECT_EQ(bridge->reads, reads + 1);
    EXPECT_EQ(posts(), 2);
    expectIdle();
}

// ---- Stopping while work is in flight ----------------------------------------

TEST_F(SyncEngineTest, StopLetsAPassThatBeganWritingEndFirstAndNoPassFollows) {
    // Passes run one at a time on this queue, so stop() is called from the test thread while the
    // first pass is held.
    SerialQueue passes("app.quorvane.test.passes");
    Gate gate;
    // The first pass is held just before its cache goes in place.
    holdFirstCacheWrite(gate);
    engine = makeEngine(appGroup, 10, on(passes));
    bridge->setTree(sample());
    engine->start();
    ASSERT_TRUE(gate.waitUntilReached(10s));

    ASSERT_TRUE(stopsOnceHeldWorkEnds(gate));

    // The pass ran to its end (its cache and its events) before the engine
    // said it stopped, and said nothing after.
    EXPECT_LT(logPosition("Cache updated"), logPosition("BookmarkSyncEngine stopped"));
    EXPECT_LT(logPosition("Appended 7 change events"), logPosition("BookmarkSyncEngine stopped"));
    EXPECT_EQ(log.messages().back(), "BookmarkSyncEngine stopped");
    const auto written = cache();
    ASSERT_TRUE(written);
    const json::array* tree = jsonArray(*written, "tree");
    ASSERT_TRUE(tree && tree->size() == 1);
    EXPECT_EQ(BookmarkNode::fromJson((*tree)[0]), sample()[0]);
    // Draining the queue runs anything still queued. A single read shows that no pass was queued
    // after the stop.
    passes.sync([] {});
    EXPECT_EQ(bridge->reads, 1);
    expectIdle();
}

// A pass that has not begun to write when the engine stops ends after the
// step under way and publishes nothing; the next launch reads afresh.
TEST_F(SyncEngineTest, APassReadingWhenStopBeginsEndsWithoutWriting) {
    // The held read returns the sample tree once released. The pass must still drop it, because
    // stop began before it wrote anything.
    SerialQueue passes("app.quorvane.test.passes");
    Gate gate;
    holdReads(gate);
    engine = makeEngine(appGroup, 10, on(passes));
    engine->start();
    ASSERT_TRUE(gate.waitUntilReached(10s));

    ASSERT_TRUE(stopsOnceHeldWorkEnds(gate));
    EXPECT_EQ(log.messages().back(), "BookmarkSyncEngine stopped");
    EXPECT_FALSE(cache());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(posts(), 0);
    EXPECT_FALSE(engine->lastFingerprint());
    passes.sync([] {});
    expectIdle();
}

TEST_F(SyncEngineTest, APassQueuedBeforeStopDoesNotBegin) {
    // Tasks are kept rather than run, so the first pass is queued but has not begun when stop() is
    // called.
    std::vector<BookmarkSyncEngine::Task> queued;
    engine = makeEngine(appGroup, 10,
                        [&queued](BookmarkSyncEngine::Task task) { queued.push_back(std::move(task)); });
    bridge->setTree(sample());
    engine->start();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(engine->isReadLoopActive());
    engine->stop();
    // With no pass begun, stop() has nothing to wait for and logs no waiting line.
    EXPECT_FALSE(log.contains(kStopWaits));
    // Running the queued pass after the stop reads nothing and writes no cache.
    for (auto& task : queued) {
        task();
    }
    EXPECT_EQ(bridge->reads, 0);
    EXPECT_FALSE(cache());
    EXPECT_EQ(log.messages().back(), "BookmarkSyncEngine stopped");
    expectIdle();
}

TEST_F(SyncEngineTest, StopWaitsForAReadThatTimedOutToLeaveTheStore) {
    // With a 0.05 s limit, the first pass times out while its read is still held at the gate. The
    // loop is idle, yet stop() must wait for the read to leave the store.
    engine = makeEngine(appGroup, 0.05);
    Gate gate;
    holdReads(gate);
    engine->start();
    ASSERT_TRUE(log.contains("Read loop error: Operation timed out after 0s"));
    expectIdle();

    ASSERT_TRUE(stopsOnceHeldWorkEnds(gate));
    EXPECT_EQ(log.messages().back(), "BookmarkSyncEngine stopped");
    EXPECT_FALSE(cache());
}

// A quit must end even when a file operation hangs: stop() waits only so long.
TEST_F(SyncEngineTest, StopGivesUpOnWorkThatOutlastsItsWait) {
    // The pass is held after it has begun writing, so it cannot end early and stop() has to wait
    // the full `stopWait`.
    SerialQueue passes("app.quorvane.test.passes");
    Gate gate;
    // Held once it writes, where a pass no longer ends early.
    holdFirstCacheWrite(gate);
    bridge->setTree(sample());
    BookmarkSyncEngine::Environment environment{mainQueue, center, executor, clock, on(passes)};
    EXPECT_EQ(environment.stopWait, 10s) << "what ships";
    // Shortened so the test doesn't wait the shipped ten seconds.
    environment.stopWait = 50ms;
    engine = BookmarkSyncEngine::create(bridge, appGroup, std::move(environment));
    engine->start();
    ASSERT_TRUE(gate.waitUntilReached(10s));

    const auto stopping = std::chrono::steady_clock::now();
    engine->stop();
    // stop() returns only after at least the 50 ms wait. It logs that it gave up, and "stopped" is
    // still the last line.
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, 50ms);
    EXPECT_TRUE(log.contains(
        "BookmarkSyncEngine stopping: work still in flight after 50 ms; not waiting any longer"));
    EXPECT_EQ(log.messages().back(), "BookmarkSyncEngine stopped");

    // The pass it left runs to its end.
    gate.open();
    passes.sync([] {});
    EXPECT_TRUE(cache());
    expectIdle();
}

}  // namespace
}  // namespace quorvane
