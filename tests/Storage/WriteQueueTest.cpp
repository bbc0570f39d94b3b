/*
 * Exercises AppGroupManager's two shared files in a temporary directory. The first is the write
 * queue, where requests are appended under "requests" and answered under "results"; the second is
 * the change log of offset-numbered events. Each test writes a file's raw text through TempDir,
 * calls the manager, then compares the text or parses it with the fixture's file helper. The queue
 * tests cover id draws, damaged or unreadable files, failing transforms, and writers in threads
 * and in a forked process. The log tests cover offset numbering, the window of the newest 200
 * events and what a reader at a given offset is handed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

// Builds a pending create request with a fixed createdAt. The exact serialized text expected by
// the first test follows the key order given here.
json::object request(std::string_view id) {
    return json::object{{"id", id},
                        {"action", "create"},
                        {"params", json::object{}},
                        {"status", "pending"},
                        {"createdAt", 1700000000000}};
}

json::object event(std::string_view id) {
    return json::object{{"type", "created"}, {"id", id}};
}

// An event without an integer "_offset" yields -99, so a missing offset shows up as a mismatch
// instead of being skipped.
std::vector<std::int64_t> offsets(const std::vector<json::object>& events) {
    std::vector<std::int64_t> result;
    for (const auto& e : events) {
        result.push_back(jsonInt(e, "_offset").value_or(-99));
    }
    return result;
}

// Both ends are included, so range(50, 249) holds 200 values; it is empty when first is greater
// than last.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> result;
    for (auto i = first; i <= last; ++i) {
        result.push_back(i);
    }
    return result;
}

// Each test gets a fresh directory. dir is declared before manager so its path exists when the
// manager is built, since members are initialized in declaration order.
class WriteQueueTest : public ::testing::Test {
  protected:
    TempDir dir;
    AppGroupManager manager{dir.path()};

    // Parses the file and takes it as an object without a check, so it is used only where the test
    // expects a valid JSON object.
    json::object file(std::string_view name) { return parseJson(dir.read(name))->as_object(); }
};

// With no file, the queue is created with the request and an empty "results" array.
TEST_F(WriteQueueTest, EnqueueIntoAMissingFileStartsBothLists) {
    EXPECT_TRUE(manager.enqueueWriteRequest(request("req_1")));
    EXPECT_EQ(
        dir.read("write-queue.json"),
        R"({"requests":[{"id":"req_1","action":"create","params":{},"status":"pending","createdAt":1700000000000}],"results":[]})");
}

TEST_F(WriteQueueTest, EnqueueKeepsResultsAndOtherKeysAndAppendsLast) {
    struct Case {
        const char* before;
        const char* requestsAfter;
        const char* resultsAfter;
    };
    // Each case holds the file before enqueuing {"id":"new"} and the expected lists after it. A
    // root that is not an object, truncated text and empty text all give a fresh queue holding
    // only the new request.
    const Case cases[] = {
        {R"({"requests":[{"id":"a"}],"results":[{"id":"r"}],"x":1})", R"([{"id":"a"},{"id":"new"}])",
         R"([{"id":"r"}])"},
        // A "results" of the wrong type is left exactly as it is.
        {R"({"requests":[],"results":5})", R"([{"id":"new"}])", "5"},
        // Requests that are not all objects are replaced by the new list.
        {R"({"requests":[{"id":"a"},3]})", R"([{"id":"new"}])", "[]"},
        {R"([1,2])", R"([{"id":"new"}])", "[]"},
        {"{\"requests\":", R"([{"id":"new"}])", "[]"},
        {"", R"([{"id":"new"}])", "[]"},
    };
    for (const auto& c : cases) {
        dir.write("write-queue.json", c.before);
        ASSERT_TRUE(manager.enqueueWriteRequest(json::object{{"id", "new"}})) << c.before;
        auto root = file("write-queue.json");
        EXPECT_EQ(serializeJson(root.at("requests")), c.requestsAfter) << c.before;
        EXPECT_EQ(serializeJson(root.at("results")), c.resultsAfter) << c.before;
        // Only the first case carries "x", and it must survive the rewrite.
        if (std::string_view(c.before).find("\"x\"") != std::string_view::npos) {
            EXPECT_EQ(root.at("x"), 1);
        }
    }
}

// The callable supplies replacement ids. An id counts as taken when an object in "requests" or
// "results" has it, and values that are not objects are passed over.
TEST_F(WriteQueueTest, EnqueueDrawsAgainWhileTheIdIsTaken) {
    struct Case {
        const char* name;
        const char* before;
        std::optional<std::string> id;  // the request's own; nothing: it has none
        std::vector<std::string> draws;
        std::optional<std::string> queued;  // nothing: refused, the file unchanged
    };
    // In "the new draw is taken too", "a" is pending and "b" has a result, so the draws b and a
    // are rejected and c is queued. With no listed draws the callable returns "a" every time, so
    // the request is refused after kMaxRequestIdDraws draws.
    const Case cases[] = {
        {"free", R"({"requests":[{"id":"b"}],"results":[{"id":"c"}]})", "a", {"x"}, "a"},
        {"a pending request has it", R"({"requests":[{"id":"a"}],"results":[]})", "a", {"b"}, "b"},
        {"a result has it",
         R"({"requests":[],"results":[{"id":"a","status":"completed"}]})",
         "a",
         {"b"},
         "b"},
        {"a result beside other values has it", R"({"results":[1,{"id":"a"},"a"]})", "a", {"b"}, "b"},
        {"a request among values that are no requests has it",
         R"({"requests":[{"id":"a"},3]})",
         "a",
         {"b"},
         "b"},
        {"the new draw is taken too",
         R"({"requests":[{"id":"a"}],"results":[{"id":"b"}]})",
         "a",
         {"b", "a", "c"},
         "c"},
        {"no id of its own", R"({"requests":[]})", std::nullopt, {"a"}, "a"},
        {"every draw is taken", R"({"requests":[{"id":"a"}]})", "a", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("write-queue.json", c.before);
        // The id key is removed so that "no id of its own" has none; the other cases put their id
        // back.
        json::object entry = request("");
        entry.erase("id");
        if (c.id) {
            entry["id"] = *c.id;
        }
        // drawn still counts calls past the listed draws, so the refusal case can check the exact
        // number of draws made.
        std::size_t drawn = 0;
        auto queued = manager.enqueueWriteRequest(entry, [&] {
            // Past the listed draws, the taken id for ever.
            return drawn < c.draws.size() ? c.draws[drawn++] : (++drawn, std::string("a"));
        });
        EXPECT_EQ(queued, c.queued);
        if (!c.queued) {
            EXPECT_EQ(drawn, static_cast<std::size_t>(AppGroupManager::kMaxRequestIdDraws));
            EXPECT_EQ(dir.read("write-queue.json"), c.before);
            continue;
        }
        // The queued request goes last and carries the drawn id in place of its own, with its
        // other fields kept.
        const json::object last = file("write-queue.json").at("requests").as_array().back().as_object();
        EXPECT_EQ(last.at("id"), json::value(*c.queued));
        EXPECT_EQ(last.at("createdAt"), 1700000000000);
    }

    // Without a way to draw again a taken id is refused.
    dir.write("write-queue.json", R"({"requests":[{"id":"a"}]})");
    // With no callable, a taken id is refused outright and a free id is queued unchanged.
    EXPECT_FALSE(manager.enqueueWriteRequest(request("a"), nullptr));
    EXPECT_EQ(manager.enqueueWriteRequest(request("b"), nullptr), "b");
}

// Four threads each enqueue 25 requests that share the id req_1_1000. Draws come from one atomic
// counter, so no two draws repeat. Exactly 100 distinct ids, one of them the original, show that
// no request was lost and no two ended with the same id.
TEST_F(WriteQueueTest, WritersThatDrawTheSameIdAtOnceEndWithIdsOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> next{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto queued = manager.enqueueWriteRequest(
                    request("req_1_1000"), [&] { return "req_1_" + std::to_string(2000 + next++); });
                EXPECT_TRUE(queued);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    std::set<std::string> ids;
    const json::object queue = file("write-queue.json");
    for (const auto& r : queue.at("requests").as_array()) {
        ids.insert(std::string(r.at("id").as_string()));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(ids.contains("req_1_1000"));
}

// A request with a NaN parameter is refused, and a transform that throws makes the update fail.
// Afterwards the file's text is byte for byte what it was.
TEST_F(WriteQueueTest, FailuresLeaveTheQueueAsItWas) {
    dir.write("write-queue.json", R"({"requests":[],"results":[]})");
    json::object bad = request("req_nan");
    bad["params"] = json::object{{"n", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_FALSE(manager.enqueueWriteRequest(bad));
    EXPECT_FALSE(
        manager.updateWriteQueue([](json::object) -> json::object { throw std::runtime_error("boom"); }));
    EXPECT_EQ(dir.read("write-queue.json"), R"({"requests":[],"results":[]})");

    // A manager with no directory fails every read and write. Appending an empty list still
    // succeeds, since there is nothing to write.
    AppGroupManager none(std::nullopt);
    EXPECT_FALSE(none.enqueueWriteRequest(request("req_1")));
    EXPECT_FALSE(none.updateWriteQueue([](json::object root) { return root; }));
    EXPECT_FALSE(none.readWriteResult("req_1"));
    EXPECT_FALSE(none.waitForWriteResult("req_1", 5));
    EXPECT_TRUE(none.appendChangeEvents({}));
    EXPECT_FALSE(none.appendChangeEvents({event("a")}));
    EXPECT_FALSE(none.readChangeEvents(0));
}

TEST_F(WriteQueueTest, AnUnreadableQueueIsNotReplaced) {
    // A directory where the file belongs cannot be read; it must not be
    // mistaken for a missing file and overwritten.
    std::filesystem::create_directories(dir / "write-queue.json" / "keep");
    EXPECT_FALSE(manager.enqueueWriteRequest(request("req_1")));
    EXPECT_FALSE(manager.updateWriteQueue([](json::object root) { return root; }));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "write-queue.json" / "keep"));
}

// Truncated text is renamed to a name starting with write-queue.json.unreadable-, with its content
// intact and the new name logged. A fresh queue then holds only the new request.
TEST_F(WriteQueueTest, ADamagedQueueIsSetAsideUnderANewNameNotDropped) {
    const std::string damaged = R"({"requests":[{"id":"other-client")";
    dir.write("write-queue.json", damaged);
    LogCapture log;
    EXPECT_TRUE(manager.enqueueWriteRequest(request("req_1")));
    EXPECT_EQ(jsonArray(file("write-queue.json"), "requests")->size(), 1u);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("write-queue.json.unreadable-")) {
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(dir.read(aside[0]), damaged);
    EXPECT_TRUE(log.contains("Set aside the unreadable write-queue.json as " + aside[0]));
}

TEST_F(WriteQueueTest, AQueueItsReadersWouldRefuseIsNeverWritten) {
    ASSERT_TRUE(manager.enqueueWriteRequest(request("req_1")));
    const std::string before = dir.read("write-queue.json");
    // Four levels above the parameters: the file would nest just past the limit.
    json::value deep = json::array{};
    for (std::size_t depth = 1; depth < kJsonMaxDepth - 3; ++depth) {
        deep = json::array{std::move(deep)};
    }
    json::object tooDeep = request("req_deep");
    tooDeep["params"] = json::object{{"p", std::move(deep)}};
    EXPECT_FALSE(manager.enqueueWriteRequest(tooDeep));
    EXPECT_EQ(dir.read("write-queue.json"), before);
    // The refusal leaves the manager usable for the next request.
    EXPECT_TRUE(manager.enqueueWriteRequest(request("req_2")));
}

// With no file, the transform receives an empty object, replacing the marker in seen. What it
// returns is written as is, without a "requests" key being added.
TEST_F(WriteQueueTest, UpdateHandsTheTransformTheRootAndWritesWhatItReturns) {
    json::object seen{{"unset", true}};
    EXPECT_TRUE(manager.updateWriteQueue([&](json::object root) {
        seen = root;
        root["results"] = json::array{json::object{{"id", "req_1"}, {"status", "completed"}}};
        return root;
    }));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(dir.read("write-queue.json"), R"({"results":[{"id":"req_1","status":"completed"}]})");
}

// The lookup takes the first result whose id is exactly the string. It skips the numeric id 7 and
// "REQ_1", and counts one read in AppGroupReadStats per lookup.
TEST_F(WriteQueueTest, ReadWriteResultFindsTheFirstResultWithAStringId) {
    dir.write("write-queue.json",
              R"({"results":[{"id":7},{"id":"req_1","n":1},{"id":"REQ_1"},{"id":"req_1","n":2}]})");
    auto before = AppGroupReadStats::snapshot();
    auto result = manager.readWriteResult("req_1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("n"), 1);
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount + 1);
    EXPECT_FALSE(manager.readWriteResult("req_2"));

    // An element that is not an object fails the whole lookup, even after a match. So do a
    // "results" that is not an array, no "results", a root that is not an object and empty text.
    for (const char* content : {R"({"results":[{"id":"req_1"},"x"]})", R"({"results":{}})", "{}", "[]", ""}) {
        dir.write("write-queue.json", content);
        EXPECT_FALSE(manager.readWriteResult("req_1")) << content;
    }
}

// A 5 second wait makes 50 reads and 50 sleeps of 100 ms. It reads first and sleeps after each
// miss, and it makes no read once the sleeps reach the deadline.
TEST_F(WriteQueueTest, WaitingPollsEveryTenthOfASecondUntilTheDeadline) {
    ManualClock clock;
    auto before = AppGroupReadStats::snapshot();
    dir.write("write-queue.json", R"({"results":[]})");
    EXPECT_FALSE(manager.waitForWriteResult("req_1", 5, clock));
    EXPECT_EQ(clock.totalSlept(), 5s);
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount + 50);

    // A result that arrives while the caller sleeps is found on the next read.
    ManualClock arriving;
    int sleeps = 0;
    // The hook sees each 100 ms sleep and writes the result during the third one. The fourth read
    // then finds it after 300 ms.
    arriving.setSleepHook([&](std::chrono::nanoseconds slept) {
        EXPECT_EQ(slept, 100ms);
        if (++sleeps == 3) {
            manager.updateWriteQueue([](json::object root) {
                root["results"] = json::array{json::object{{"id", "req_1"}, {"status", "completed"}}};
                return root;
            });
        }
    });
    auto result = manager.waitForWriteResult("req_1", 30, arriving);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("status"), "completed");
    EXPECT_EQ(arriving.totalSlept(), 300ms);

    // Already there: one read, no sleep.
    ManualClock present;
    EXPECT_TRUE(manager.waitForWriteResult("req_1", 5, present));
    EXPECT_EQ(present.totalSlept(), 0ns);

    // No time at all: not even a read.
    auto beforeZero = AppGroupReadStats::snapshot();
    // Zero, negative and NaN timeouts return nothing without a single read.
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(manager.waitForWriteResult("req_1", timeout, present));
    }
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, beforeZero.readCount);
}

// Appending no events does not create the log file.
TEST_F(WriteQueueTest, AppendingGivesConsecutiveOffsetsAndKeepsTheNewest200) {
    EXPECT_TRUE(manager.appendChangeEvents({}));
    EXPECT_FALSE(dir.exists("bookmark-changes.json"));

    // With nextOffset 10, the three events get offsets 10, 11 and 12, overwriting the 999 one of
    // them carried. nextOffset becomes 13, and the unrelated key "keep" is kept.
    dir.write("bookmark-changes.json", R"({"events":[],"nextOffset":10,"keep":"me"})");
    ASSERT_TRUE(
        manager.appendChangeEvents({event("a"), event("b"), json::object{{"_offset", 999}, {"id", "c"}}}));
    auto root = file("bookmark-changes.json");
    EXPECT_EQ(root.at("nextOffset"), 13);
    EXPECT_EQ(root.at("keep"), "me");
    auto events = root.at("events").as_array();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("_offset"), 10);
    EXPECT_EQ(events[2].at("_offset"), 12);
    EXPECT_EQ(events[2].at("id"), "c");

    // Empty text starts a new log at 0. After 250 events nextOffset is 250, and only the newest
    // 200 are kept: offsets 50 to 249, starting with e50.
    dir.write("bookmark-changes.json", "");
    std::vector<json::object> many;
    for (int i = 0; i < 250; ++i) {
        many.push_back(event("e" + std::to_string(i)));
    }
    ASSERT_TRUE(manager.appendChangeEvents(many));
    root = file("bookmark-changes.json");
    EXPECT_EQ(root.at("nextOffset"), 250);
    auto read = manager.readChangeEvents(-1);
    ASSERT_TRUE(read);
    EXPECT_EQ(offsets(read->events), range(50, 249));
    EXPECT_EQ(read->events.front().at("id"), "e50");
}

// nextOffset is already the largest int64 and cannot grow by two, so the log restarts. The old
// event is dropped, the new ones get 0 and 1, and nextOffset becomes 2.
TEST_F(WriteQueueTest, OffsetsThatCannotGrowStartTheLogAgain) {
    dir.write("bookmark-changes.json",
              R"({"events":[{"_offset":9223372036854775806}],"nextOffset":9223372036854775807})");
    ASSERT_TRUE(manager.appendChangeEvents({event("a"), event("b")}));
    auto root = file("bookmark-changes.json");
    EXPECT_EQ(root.at("nextOffset"), 2);
    EXPECT_EQ(root.at("events").as_array().size(), 2u);
}

// Holds a log trimmed to the window a 250-event run leaves behind.
class ChangeLogReading : public WriteQueueTest {
  protected:
    void SetUp() override {
        // Kept offsets 50 to 249, "nextOffset" 250.
        json::array events;
        for (int offset = 50; offset < 250; ++offset) {
            events.push_back(
                json::object{{"type", "created"}, {"id", std::to_string(offset)}, {"_offset", offset}});
        }
        dir.write("bookmark-changes.json",
                  serializeJson(json::object{{"events", events}, {"nextOffset", 250}}));
    }
};

TEST_F(ChangeLogReading, ReadersGetWhatFollowsTheirOffset) {
    struct Case {
        std::int64_t since;
        std::vector<std::int64_t> events;
        bool fullRefresh;
    };
    // A since of 0 is treated as a new reader and -1 as a request for everything kept. In every
    // case latestOffset is 249 (nextOffset - 1) and oldestOffset is 50.
    const Case cases[] = {
        {30, {}, true},  // fell out of the kept window
        {0, {}, false},  // a new reader starts at the newest offset
        {247, {248, 249}, false},
        {249, {}, false},  // up to date
        {-1, range(50, 249), false},
        {49, {}, true},   // the window is compared strictly
        {250, {}, true},  // ahead of the log: it was lost and restarted
    };
    for (const auto& c : cases) {
        auto read = manager.readChangeEvents(c.since);
        ASSERT_TRUE(read) << c.since;
        EXPECT_EQ(offsets(read->events), c.events) << c.since;
        EXPECT_EQ(read->latestOffset, 249) << c.since;
        EXPECT_EQ(read->oldestOffset, 50) << c.since;
        EXPECT_EQ(read->fullRefreshRequired, c.fullRefresh) << c.since;
    }
}

TEST_F(WriteQueueTest, AReaderAheadOfARestartedLogMustRefreshFully) {
    // The reader had seen up to 249 when the log was lost; the new log holds 0 to 4.
    std::vector<json::object> fresh;
    for (int i = 0; i < 5; ++i) {
        fresh.push_back(event("n" + std::to_string(i)));
    }
    // No log exists, so the five events get offsets 0 to 4, below the reader's 249.
    ASSERT_TRUE(manager.appendChangeEvents(fresh));
    auto read = manager.readChangeEvents(249);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->events.empty());
    EXPECT_EQ(read->latestOffset, 4);
    EXPECT_EQ(read->oldestOffset, 0);
    EXPECT_TRUE(read->fullRefreshRequired);
    // The reader carries on from latestOffset and gets what comes next.
    ASSERT_TRUE(manager.appendChangeEvents({event("n5")}));
    // Starting from 4, the reader gets only the event at offset 5.
    EXPECT_EQ(offsets(manager.readChangeEvents(read->latestOffset)->events), std::vector<std::int64_t>{5});
}

// latestOffset is nextOffset - 1 even with no events, so 7 gives 6. oldestOffset comes from the
// first event, or is 0 when that event has no offset or there are none. Events without an offset
// are left out of what is read.
TEST_F(WriteQueueTest, SmallAndEmptyLogs) {
    struct Case {
        const char* content;
        std::int64_t since;
        std::int64_t latest;
        std::int64_t oldest;
        std::size_t events;
    };
    const Case cases[] = {
        {R"({"events":[{"_offset":0}],"nextOffset":1})", 0, 0, 0, 0},
        {R"({"events":[],"nextOffset":0})", 0, 0, 0, 0},
        {R"({"events":[],"nextOffset":7})", 3, 6, 0, 0},
        {R"({"nextOffset":7})", 3, 6, 0, 0},
        {R"({"events":[{"id":"no offset"},{"_offset":4}],"nextOffset":5})", -1, 4, 0, 1},
        {R"({"events":[{"_offset":3},{"id":"no offset"}],"nextOffset":5})", -1, 4, 3, 1},
    };
    for (const auto& c : cases) {
        dir.write("bookmark-changes.json", c.content);
        auto read = manager.readChangeEvents(c.since);
        ASSERT_TRUE(read) << c.content;
        EXPECT_EQ(read->latestOffset, c.latest) << c.content;
        EXPECT_EQ(read->oldestOffset, c.oldest) << c.content;
        EXPECT_EQ(read->events.size(), c.events) << c.content;
        EXPECT_FALSE(read->fullRefreshRequired) << c.content;
    }
    // Empty text, a root that is not an object, truncated text and, below, a missing file all give
    // nothing.
    for (const char* content : {"", "[]", "{\"events\":"}) {
        dir.write("bookmark-changes.json", content);
        EXPECT_FALSE(manager.readChangeEvents(0)) << content;
    }
    std::filesystem::remove(dir / "bookmark-changes.json");
    EXPECT_FALSE(manager.readChangeEvents(0));
}

// A forked child enqueues 150 requests through its own manager while the parent keeps moving
// pending requests into results. Each id must end up in results exactly once: no enqueue was lost
// to a concurrent rewrite, and none was moved twice.
TEST_F(WriteQueueTest, NoRequestIsLostWhileAnotherProcessRewritesTheQueue) {
    constexpr int kRequests = 150;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AppGroupManager extension(dir.path());
        bool ok = true;
        for (int i = 0; i < kRequests; ++i) {
            // ok is placed after the call so that each enqueue is still made after a failure
            // instead of being cut short.
            ok = extension.enqueueWriteRequest(request("req_" + std::to_string(i))) && ok;
        }
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // framework's teardown. The exit code reports whether every enqueue succeeded.
        _exit(ok ? 0 : 1);
    }
    // The application's side: move every pending request into the results and
    // keep only what is still pending, as a processing pass does.
    auto process = [&] {
        return manager.updateWriteQueue([](json::object root) {
            json::array results;
            if (const auto* existing = jsonArray(root, "results")) {
                results = *existing;
            }
            if (const auto* requests = jsonArray(root, "requests")) {
                for (const auto& r : *requests) {
                    results.push_back(json::object{{"id", r.at("id")}, {"status", "completed"}});
                }
            }
            root["requests"] = json::array{};
            root["results"] = std::move(results);
            return root;
        });
    };
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs, so processing passes repeat until
    // it exits.
    while (waitpid(child, &status, WNOHANG) == 0) {
        EXPECT_TRUE(process());
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One more pass catches requests queued after the last pass inside the loop.
    ASSERT_TRUE(process());

    std::multiset<std::string> ids;
    const json::object queue = file("write-queue.json");
    for (const auto& r : queue.at("results").as_array()) {
        ids.insert(std::string(r.at("id").as_string()));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(ids.count("req_" + std::to_string(i)), 1u) << i;
    }
}

}  // namespace
}  // namespace quorvane
