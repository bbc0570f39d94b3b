// The engine's write-request passes over a store that records what it is
// asked to do, so each request's parameters, results and echo ids can be seen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <thread>

#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/FaultInjection.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Support/Gate.hpp"
#include "Support/TempDir.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// These extremes feed the 64-bit table cases. kMax is also the index the store is asked for
// whenever a move has no integral index.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string optionalText(const std::optional<std::string>& text) {
    return text ? *text : "(none)";
}

// Records each call as one line and answers with plain nodes; never touches a file.
class RecordingBridge : public PlistBridge {
  public:
    using PlistBridge::PlistBridge;

    // Records the call and runs the test's hook if set. It answers with id new-N from the counter
    // shared with createBatch; a url makes the node a bookmark, and no url makes it a folder.
    BookmarkNode createBookmark(const std::string& title, const std::optional<std::string>& url,
                                const std::string& parentId) override {
        record(fmt::format("create {}|{}|{}", title, optionalText(url), parentId));
        if (onCreate) {
            onCreate();
        }
        BookmarkNode node{fmt::format("new-{}", created++), url ? "bookmark" : "folder", title, url};
        node.parentId = parentId;
        return node;
    }
    void removeBookmark(const std::string& id) override {
        record("remove " + id);
        // Only this one literal id throws, which is how the table reaches the bridge error's text.
        if (id == "missing") {
            throw BookmarkBridgeError::itemNotFound();
        }
    }
    BookmarkNode updateBookmark(const std::string& id, const std::optional<std::string>& title,
                                const std::optional<std::string>& url) override {
        record(fmt::format("update {}|{}|{}", id, optionalText(title), optionalText(url)));
        // Answers with the new title, or old when none was given.
        return BookmarkNode{id, "bookmark", title.value_or("old")};
    }
    BookmarkNode moveBookmark(const std::string& id, const std::string& toParentId,
                              std::int64_t index) override {
        record(fmt::format("move {}|{}|{}", id, toParentId, index));
        // An empty id throws, as it does when a move request carries no id at all.
        if (id.empty()) {
            throw BookmarkBridgeError::itemNotFound();
        }
        return BookmarkNode{id, "bookmark", "moved"};
    }
    // The whole batch becomes one recorded line of id|parent|index; entries, so a batch counts as
    // a single call.
    std::vector<BookmarkNode> moveBatch(const std::vector<BookmarkMoveEntry>& entries) override {
        std::string line = "moveBatch";
        std::vector<BookmarkNode> nodes;
        for (const auto& entry : entries) {
            line += fmt::format(" {}|{}|{};", entry.id, entry.parentId, entry.index);
            nodes.push_back(BookmarkNode{entry.id, "bookmark", "moved"});
        }
        record(line);
        return nodes;
    }
    void removeBatch(const std::vector<std::string>& ids) override {
        record(fmt::format("removeBatch [{}]", fmt::join(ids, ",")));
    }
    // Every node is a folder whatever its url. Ids continue the numbering that createBookmark
    // uses, so in the shared table they run on from new-3 to new-4 and new-5.
    std::vector<BookmarkNode> createBatch(const std::vector<BookmarkCreateEntry>& entries) override {
        std::string line = "createBatch";
        std::vector<BookmarkNode> nodes;
        for (const auto& entry : entries) {
            line += fmt::format(" {}|{}|{};", entry.title, optionalText(entry.url), entry.parentId);
            nodes.push_back(BookmarkNode{fmt::format("new-{}", created++), "folder", entry.title});
        }
        record(line);
        return nodes;
    }

    // Returns a copy under the lock, since passes on other threads record through the same mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return calls_;
    }

    // Runs inside createBookmark; tests use it to block a create, queue work behind it, or hold it
    // at a gate.
    std::function<void()> onCreate;

  private:
    void record(std::string line) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(line));
    }
    std::mutex mutex;
    std::vector<std::string> calls_;
    int created = 1;
};

// A text that is not a JSON object fails the current test and yields an empty object, so the
// caller carries on.
json::object parsed(std::string_view text) {
    auto value = parseJson(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    return value && value->is_object() ? value->get_object() : json::object{};
}

// Members initialize in declaration order: container needs dir, mainQueue needs clock and appGroup
// needs container. engine is built only in SetUp, once the container directory exists.
class WriteRequestTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path container = dir.path() / "container";
    ManualClock clock;
    ManualMainQueue mainQueue{&clock};
    CountingNotificationCenter center;
    StoreExecutor executor{"app.quorvane.test.store"};
    AppGroupManager appGroup{container};
    std::shared_ptr<RecordingBridge> store =
        std::make_shared<RecordingBridge>(dir.path() / "Bookmarks.plist");
    LogCapture log;
    std::shared_ptr<BookmarkSyncEngine> engine;

    void SetUp() override {
        std::filesystem::create_directories(container);
        engine = makeEngine();
    }
    // Otherwise a hook left set by a failing test would inject faults into the next one.
    void TearDown() override { FaultInjection::clearHook(); }

    // Read and write passes run at once on the calling thread.
    std::shared_ptr<BookmarkSyncEngine> makeEngine(double storeTimeout = 10) {
        auto inline_ = [](BookmarkSyncEngine::Task task) { task(); };
        // storeTimeout reaches the engine unchanged; the timeout test lowers it to 0.05 and
        // expects the error to say after 0s.
        return BookmarkSyncEngine::create(
            store, appGroup, {mainQueue, center, executor, clock, inline_, storeTimeout, nullptr, inline_});
    }

    // The manual clock moves only when a test advances it, so every createdAt and completedAt in a
    // test is predictable.
    std::int64_t now() const { return clock.nowMilliseconds(); }

    // Each request is written as pending, with createdAt set to the manual clock's current time.
    void enqueue(std::string_view id, std::string_view action, std::string_view params = "{}") {
        json::object request{{"id", id},
                             {"action", action},
                             {"params", parsed(params)},
                             {"status", "pending"},
                             {"createdAt", now()}};
        ASSERT_TRUE(appGroup.enqueueWriteRequest(request));
    }

    // When readJSON yields nothing, the result is an empty object.
    json::object queue() const { return appGroup.readJSON(kWriteQueueFile).value_or(json::object{}); }
    std::string queueText() const { return serializeJson(queue()); }

    // The action's result object, or its error's text.
    std::string execute(const std::string& action, std::string_view params) {
        try {
            // executeAction is called directly with the action and its parameters, so each case
            // sees only how that action maps its parameters onto the store.
            return serializeJson(engine->executeAction(action, parsed(params)));
        } catch (const std::exception& error) {
            return std::string("error: ") + error.what();
        }
    }
};

TEST(CompactWriteQueue, Table) {
    // This is the compaction's current time in milliseconds; every age in the cases is pass minus
    // a timestamp.
    constexpr std::int64_t pass = 1'700'000'100'000;
    // Each case holds the input root as JSON text, the ids processed in this pass, the new result
    // entries as a JSON array, and the exact serialized output.
    struct Case {
        const char* name;
        std::string root;
        std::set<std::string> processed;
        std::string newEntries;
        std::string expected;
    };
    // A result is dropped at an age of 30000 ms or more and kept if completedAt is not an integer.
    // A pending request older than 60000 ms becomes a timeout error stamped with pass, named
    // unknown if it has no id, and appended after kept results. Processed and non-pending requests
    // and unknown root keys are removed, and new entries follow old results. An overflowing age
    // counts as old, while a completedAt of kMax (a negative age) stays. A results value that is
    // not an array counts as empty.
    const std::vector<Case> cases = {
        {"results 29999 ms old stay, 30000 ms old go, without an integer completedAt stay",
         fmt::format(
             R"({{"requests":[],"results":[{{"id":"a","completedAt":{}}},{{"id":"b","completedAt":{}}},)"
             R"({{"id":"c"}},{{"id":"d","completedAt":"1"}}]}})",
             pass - 29999, pass - 30000),
         {},
         "[]",
         fmt::format(R"({{"requests":[],"results":[{{"id":"a","completedAt":{}}},{{"id":"c"}},)"
                     R"({{"id":"d","completedAt":"1"}}]}})",
                     pass - 29999)},
        {"a pending request 60000 ms old stays, 60001 ms old expires",
         fmt::format(
             R"({{"requests":[{{"id":"p","status":"pending","createdAt":{}}},)"
             R"({{"id":"q","status":"pending","createdAt":{}}},{{"status":"pending","createdAt":0}}]}})",
             pass - 60000, pass - 60001),
         {},
         "[]",
         fmt::format(R"({{"requests":[{{"id":"p","status":"pending","createdAt":{}}}],"results":[)"
                     R"({{"id":"q","status":"error","error":"timeout","completedAt":{}}},)"
                     R"({{"id":"unknown","status":"error","error":"timeout","completedAt":{}}}]}})",
                     pass - 60000, pass, pass)},
        {"processed requests leave, new entries follow the old, other keys and statuses are dropped",
         R"({"requests":[{"id":"x","status":"pending"},{"id":"y","status":"done"},{"id":"z","status":"pending"}],)"
         R"("results":[{"id":"old"}],"extra":1,"more":[]})",
         {"x"},
         fmt::format(R"([{{"id":"x","status":"completed","result":{{}},"completedAt":{}}}])", pass),
         fmt::format(R"({{"requests":[{{"id":"z","status":"pending"}}],"results":[{{"id":"old"}},)"
                     R"({{"id":"x","status":"completed","result":{{}},"completedAt":{}}}]}})",
                     pass)},
        {"ages beyond the 64-bit range count as old",
         fmt::format(R"({{"requests":[{{"id":"r","status":"pending","createdAt":{}}}],)"
                     R"("results":[{{"id":"s","completedAt":{}}},{{"id":"t","completedAt":{}}}]}})",
                     kMin, kMin, kMax),
         {},
         "[]",
         fmt::format(R"({{"requests":[],"results":[{{"id":"t","completedAt":{}}},)"
                     R"({{"id":"r","status":"error","error":"timeout","completedAt":{}}}]}})",
                     kMax, pass)},
        {"a root without lists, and a request without a string id once processed",
         R"({"requests":[{"id":7,"status":"pending"}],"results":{"x":1}})",
         {""},
         "[]",
         R"({"requests":[],"results":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json::object> entries;
        const auto newEntries = parseJson(c.newEntries);
        // newEntries is always JSON array text here, so as_array is taken without a check.
        for (const json::value& entry : newEntries->as_array()) {
            entries.push_back(entry.as_object());
        }
        // compactWriteQueue is static and takes the time as an argument, so it needs no engine.
        // Comparing serialized text also pins the key order.
        EXPECT_EQ(
            serializeJson(BookmarkSyncEngine::compactWriteQueue(parsed(c.root), c.processed, entries, pass)),
            c.expected);
    }
}

TEST_F(WriteRequestTest, ActionParametersTable) {
    struct Case {
        std::string action;
        std::string params;
        std::string call;  // what the store was asked; empty when it was not called
        // reply is the serialized result object, or error: followed by the thrown text.
        std::string reply;
    };
    const std::string max = std::to_string(kMax);
    // Create defaults to an empty title (also when the title is not a string), no url and parent
    // Bookmarks Bar, and parentId wins over parentTitle. Remove, update and removeTree reject a
    // non-string id, and remove also rejects an empty one. Move passes even an absent id to the
    // store, prefers toParentTitle over parentTitle, and sends kMax for a non-integral index.
    // Batches need an items array; moveBatch ignores parentTitle, and removeBatch skips items
    // without an id but keeps an empty one. Action names are case-sensitive.
    const std::vector<Case> cases = {
        {"create", "{}", "create |(none)|Bookmarks Bar",
         R"({"id":"new-1","type":"folder","title":"","parentId":"Bookmarks Bar"})"},
        {"create", R"({"title":"T","url":"https://u/","parentId":"P","parentTitle":"Q"})",
         "create T|https://u/|P",
         R"({"id":"new-2","type":"bookmark","title":"T","url":"https://u/","parentId":"P"})"},
        {"create", R"({"title":5,"url":null,"parentTitle":"Q"})", "create |(none)|Q",
         R"({"id":"new-3","type":"folder","title":"","parentId":"Q"})"},
        {"remove", R"({"id":"a","extra":1})", "remove a", R"({"success":true})"},
        {"remove", "{}", "", "error: remove requires id parameter"},
        {"remove", R"({"id":""})", "", "error: remove requires id parameter"},
        {"remove", R"({"id":"missing"})", "remove missing",
         "error: The operation couldn’t be completed. (Quorvane.BookmarkBridgeError error 4.)"},
        {"update", R"({"id":3})", "", "error: update requires id parameter"},
        {"update", R"({"id":"u","newTitle":"N"})", "update u|N|(none)",
         R"({"id":"u","type":"bookmark","title":"N"})"},
        {"move", "{}", "move |Bookmarks Bar|" + max,
         "error: The operation couldn’t be completed. (Quorvane.BookmarkBridgeError error 4.)"},
        {"move", R"({"id":"m","parentTitle":"P","index":2.5})", "move m|P|" + max,
         R"({"id":"m","type":"bookmark","title":"moved"})"},
        {"move", R"({"id":"m","toParentTitle":"T","parentTitle":"P","index":"2"})", "move m|T|" + max,
         R"({"id":"m","type":"bookmark","title":"moved"})"},
        {"move", R"({"id":"m","index":3.0})", "move m|Bookmarks Bar|3",
         R"({"id":"m","type":"bookmark","title":"moved"})"},
        {"removeTree", R"({"id":null})", "", "error: removeTree requires id parameter"},
        {"removeTree", R"({"id":"f"})", "remove f", R"({"success":true})"},
        {"createBatch", R"({"items":[1]})", "", "error: createBatch requires items array"},
        {"createBatch", R"({"items":[{"title":"t","parentId":"p"},{"url":"https://v/","parentTitle":"Q"}]})",
         "createBatch t|(none)|p; |https://v/|Q;",
         R"({"results":[{"id":"new-4","type":"folder","title":"t"},{"id":"new-5","type":"folder","title":""}]})"},
        {"createBatch", R"({"items":[]})", "createBatch", R"({"results":[]})"},
        {"moveBatch", "{}", "", "error: moveBatch requires items array"},
        {"moveBatch", R"({"items":[{"id":"x","parentTitle":"P","index":1}]})", "moveBatch x|Bookmarks Bar|1;",
         R"({"results":[{"id":"x","type":"bookmark","title":"moved"}]})"},
        {"removeBatch", R"({"items":{"id":"a"}})", "", "error: removeBatch requires items array"},
        {"removeBatch", R"({"items":[{"id":"a"},{},{"id":""}]})", "removeBatch [a,]", R"({"success":true})"},
        {"Create", "{}", "", "error: Unknown action: Create"},
        {"", "{}", "", "error: Unknown action: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " " + c.params);
        // The count taken before each case lets it assert that the case added exactly one store
        // call, or none when its parameters were rejected before reaching the store.
        const std::size_t before = store->calls().size();
        EXPECT_EQ(execute(c.action, c.params), c.reply);
        const auto calls = store->calls();
        if (c.call.empty()) {
            EXPECT_EQ(calls.size(), before);
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        }
    }
}

TEST_F(WriteRequestTest, APassCarriesOutThePendingRequestsInFileOrderAndRewritesOnce) {
    enqueue("r1", "create", R"({"title":"A","url":"https://a/"})");
    // A non-pending entry and an unknown root key are slipped in between the requests; the pass's
    // single rewrite drops both.
    ASSERT_TRUE(appGroup.updateWriteQueue([](json::object root) {
        root["requests"].as_array().push_back(json::object{{"id", "done"}, {"status", "completed"}});
        root["extra"] = true;
        return root;
    }));
    enqueue("r2", "remove", R"({"id":"gone"})");
    enqueue("r3", "remove", R"({"id":""})");
    enqueue("r4", "removeBatch", R"({"items":[{"id":"b1"},{"id":""},{"id":"b2"}]})");
    // The manual clock does not move during the pass, so every completedAt equals this value.
    const std::int64_t passTime = now();

    engine->processWriteRequests();

    // Calls follow file order. r3 is rejected before the store and makes no call, yet removeBatch
    // still receives the empty id.
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"create A|https://a/|Bookmarks Bar", "remove gone",
                                                        "removeBatch [b1,,b2]"}));
    EXPECT_EQ(
        queueText(),
        fmt::format(
            R"({{"requests":[],"results":[)"
            R"({{"id":"r1","status":"completed","result":{{"id":"new-1","type":"bookmark","title":"A",)"
            R"("url":"https://a/","parentId":"Bookmarks Bar"}},"completedAt":{0}}},)"
            R"({{"id":"r2","status":"completed","result":{{"success":true}},"completedAt":{0}}},)"
            R"({{"id":"r3","status":"error","error":"remove requires id parameter","completedAt":{0}}},)"
            R"({{"id":"r4","status":"completed","result":{{"success":true}},"completedAt":{0}}}]}})",
            passTime));
    // Echo ids collect the created id and every removed id, but leave out the empty one from r4.
    EXPECT_EQ(engine->echoIds(), (std::set<std::string>{"new-1", "gone", "b1", "b2"}));
    EXPECT_TRUE(log.contains("Write request failed: r3 error=remove requires id parameter"));

    // Nothing pending: the next pass writes nothing.
    const std::string before = queueText();
    // With nothing pending, the pass leaves the file's text as it was and makes no store call.
    engine->processWriteRequests();
    EXPECT_EQ(queueText(), before);
    EXPECT_EQ(store->calls().size(), 3u);
}

TEST_F(WriteRequestTest, ARequestWhoseResultCouldNotBeWrittenIsNeverCarriedOutAgain) {
    enqueue("r1", "create", R"({"title":"A"})");
    enqueue("r2", "move", R"({"id":"m"})");
    // Every atomic write fails, the queue's rewrite with them; the store writes no file.
    FaultInjection::setHook([](std::string_view point) { return point == "atomicWrite.rename" ? EIO : 0; });
    const std::int64_t firstPass = now();
    engine->processWriteRequests();
    FaultInjection::clearHook();

    EXPECT_EQ(store->calls().size(), 2u);
    // The engine holds the results it could not write, counted here, while both actions have
    // already run.
    EXPECT_EQ(engine->unstoredResultCount(), 2u);
    EXPECT_EQ(queue().at("requests").as_array().size(), 2u) << "still pending in the file";
    EXPECT_TRUE(log.contains("Could not write the results of 2 write requests"));

    // Another request arrives; the next pass carries out only that one and
    // stores all three results.
    clock.advance(1s);
    enqueue("r3", "remove", R"({"id":"x"})");
    // r1 and r2 are still pending in the file, yet this pass does not run them again; their held
    // results are written together with r3's.
    engine->processWriteRequests();
    EXPECT_EQ(store->calls(),
              (std::vector<std::string>{"create A|(none)|Bookmarks Bar",
                                        "move m|Bookmarks Bar|" + std::to_string(kMax), "remove x"}));
    EXPECT_EQ(engine->unstoredResultCount(), 0u);
    const json::object root = queue();
    EXPECT_TRUE(root.at("requests").as_array().empty());
    const json::array& results = root.at("results").as_array();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].at("id"), "r1");
    // r1 keeps the time it actually completed, not the time its result was finally written.
    EXPECT_EQ(results[0].at("completedAt"), firstPass);
    EXPECT_EQ(results[1].at("id"), "r2");
    EXPECT_EQ(results[1].at("status"), "completed");
    EXPECT_EQ(results[2].at("id"), "r3");
    EXPECT_EQ(results[2].at("completedAt"), firstPass + 1000);

    // A further pass finds nothing pending and calls nothing.
    engine->processWriteRequests();
    EXPECT_EQ(store->calls().size(), 3u);
}

TEST_F(WriteRequestTest, EchoIdsAreKnownBeforeAnyLaterStoreTaskRuns) {
    // A read pass queued on the store while the write runs comes right after it.
    std::set<std::string> seenByTheNextTask;
    // While the create is still running, the hook queues a task behind it on the store executor,
    // and that task reads the echo ids.
    store->onCreate = [&] { executor.async([&] { seenByTheNextTask = engine->echoIds(); }); };
    enqueue("r1", "create", R"({"title":"A"})");
    engine->processWriteRequests();
    executor.runWithTimeout(10, [] {});
    // Only new-1 is seen, so the echo id was recorded before the task queued behind the create
    // ran.
    EXPECT_EQ(seenByTheNextTask, (std::set<std::string>{"new-1"}));
}

TEST_F(WriteRequestTest, AnActionThatTimesOutFailsAndRecordsNoEchoWhenItEndsLater) {
    // The store timeout is 0.05 s, which the blocked create outlasts.
    engine = makeEngine(0.05);
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    store->onCreate = [&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return go; });
    };
    enqueue("r1", "create", R"({"title":"A"})");
    // The pass must return while the create is still blocked, since the release comes only after
    // it.
    engine->processWriteRequests();
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    // Lets the late create finish on the store executor.
    executor.runWithTimeout(10, [] {});

    const json::object root = queue();
    const json::array& results = root.at("results").as_array();
    ASSERT_EQ(results.size(), 1u);
    // The error reports the 0.05 s timeout as 0s.
    EXPECT_EQ(results[0].at("error"), "Operation timed out after 0s");
    // The create ended after the timeout, yet its new id is not recorded as an echo.
    EXPECT_TRUE(engine->echoIds().empty());
}

TEST_F(WriteRequestTest, OnlyTheNotificationStartsPassesAndOnlyWhileRunning) {
    enqueue("r1", "remove", R"({"id":"a"})");
    center.post(kWriteRequestNotification);
    EXPECT_TRUE(store->calls().empty()) << "not listening before start";

    engine->start();
    EXPECT_TRUE(center.isObserving(kWriteRequestNotification));
    EXPECT_TRUE(store->calls().empty()) << "no pass at launch";
    center.post(kWriteRequestNotification);
    // Because of the inline runners, the pass has already run by the time post returns.
    EXPECT_EQ(store->calls(), std::vector<std::string>{"remove a"});

    engine->stop();
    EXPECT_FALSE(center.isObserving(kWriteRequestNotification));
    enqueue("r2", "remove", R"({"id":"b"})");
    center.post(kWriteRequestNotification);
    // After stop, r2 stays pending and the store sees no new call.
    EXPECT_EQ(store->calls().size(), 1u);
    EXPECT_EQ(center.mismatchedCount(), 0);
}

TEST_F(WriteRequestTest, PassesNeverOverlapAndEveryNotificationIsCovered) {
    SerialQueue passes("app.quorvane.test.writes");
    // One serial queue takes both kinds of task, so passes run in order on one thread while eight
    // writers post from others.
    auto queued = [&](BookmarkSyncEngine::Task task) { passes.async(std::move(task)); };
    engine = BookmarkSyncEngine::create(store, appGroup,
                                        {mainQueue, center, executor, clock, queued, 10, nullptr, queued});
    engine->start();
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                // Each writer enqueues and then posts, giving 40 requests with distinct ids.
                enqueue(fmt::format("w{}-{}", i, j), "remove", fmt::format(R"({{"id":"{}-{}"}})", i, j));
                center.post(kWriteRequestNotification);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // The first empty sync waits for everything queued so far; the second catches any task queued
    // while the first was waiting.
    passes.sync([] {});
    passes.sync([] {});
    auto calls = store->calls();
    // Forty calls with no duplicate means each request ran exactly once and none was lost to a
    // notification that arrived during a pass.
    EXPECT_EQ(calls.size(), 40u);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(std::unique(calls.begin(), calls.end()), calls.end());
    EXPECT_TRUE(queue().at("requests").as_array().empty());
    EXPECT_EQ(queue().at("results").as_array().size(), 40u);
    engine->stop();
}

// The write in flight when the engine stops ends first, with its result
// stored; requests after it wait in the file for the next launch.
TEST_F(WriteRequestTest, StopLetsTheWriteInFlightEndAndLeavesTheRestPending) {
    SerialQueue passes("app.quorvane.test.writes");
    testing::Gate gate;
    // Only the first create reaches the gate; the atomic exchange makes any later create skip it.
    store->onCreate = [held = gate.handle(), first = std::make_shared<std::atomic<bool>>(true)] {
        if (first->exchange(false)) {
            held.pass();
        }
    };
    auto queued = [&](BookmarkSyncEngine::Task task) { passes.async(std::move(task)); };
    engine = BookmarkSyncEngine::create(store, appGroup,
                                        {mainQueue, center, executor, clock, queued, 10, nullptr, queued});
    engine->start();
    enqueue("r1", "create", R"({"title":"A"})");
    enqueue("r2", "create", R"({"title":"B"})");
    center.post(kWriteRequestNotification);
    // Waits until the pass is inside r1's create.
    ASSERT_TRUE(gate.waitUntilReached(10s));

    // Runs stop while r1's create is held at the gate; the condition looks for the log line saying
    // stop waits for the work in flight.
    ASSERT_TRUE(testing::waitsForHeldWork(
        gate, [&] { engine->stop(); },
        [&] { return log.contains("BookmarkSyncEngine stopping: waiting for the work in flight"); }));
    // Drains the passes queue after stop, so nothing still runs while the expectations read the
    // file.
    passes.sync([] {});

    // Only r1 reached the store; r2 was never started after stop.
    EXPECT_EQ(store->calls(), std::vector<std::string>{"create A|(none)|Bookmarks Bar"});
    const json::object root = queue();
    const json::array& results = root.at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << queueText();
    EXPECT_EQ(results[0].at("id"), "r1");
    EXPECT_EQ(results[0].at("status"), "completed");
    const json::array& requests = root.at("requests").as_array();
    ASSERT_EQ(requests.size(), 1u) << queueText();
    EXPECT_EQ(requests[0].at("id"), "r2");
    EXPECT_EQ(requests[0].at("status"), "pending");
    const std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // The stopped message is the last log line, coming after r1's completion.
    EXPECT_EQ(messages.back(), "BookmarkSyncEngine stopped");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Write request completed: r1"), messages.end());
}

}  // namespace
}  // namespace quorvane
