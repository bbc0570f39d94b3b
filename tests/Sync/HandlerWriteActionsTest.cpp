// "waitForChanges" and the eight write actions, against a stand-in for the
// application that answers from the handler's own sleeps, so no real time passes.

#include <algorithm>
#include <optional>
#include <regex>

#include "Platform/Log.hpp"
#include "Sync/HandlerActionTest.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::HeldHostLock;

// Stands in for the application: on each of the handler's sleeps, from the
// `answerFrom`-th on, it takes every pending request out of the queue and
// puts the result entry that `answer` makes for it into "results". An answer
// of nothing leaves the request pending.
class FakeApplication {
  public:
    using Answer = std::function<std::optional<json::object>(const json::object& request)>;

    FakeApplication(const AppGroupManager& manager, ManualClock& clock) : manager_(manager), clock_(clock) {
        clock_.setSleepHook([this](std::chrono::nanoseconds) { onSleep(); });
    }
    // The hook captures `this`, so it is removed here; otherwise a later sleep on the clock would
    // call into a destroyed object.
    ~FakeApplication() { clock_.setSleepHook(nullptr); }

    // Empty by default, in which case onSleep leaves the queue alone and every wait runs to its
    // deadline.
    Answer answer;
    // Counted from 1 against the sleeps so far, so the default answers on the first sleep and 49
    // lets 48 sleeps pass first.
    int answerFrom = 1;
    std::vector<json::object> requests;  // every request it saw, as queued

  private:
    // The counter advances on every sleep, even while no answer is set, so answerFrom counts all
    // the handler's sleeps since this object was built, not since the answer was installed.
    void onSleep() {
        if (++sleeps_ < answerFrom || !answer) {
            return;
        }
        // The whole rewrite goes through updateWriteQueue, so the queue is read, changed and
        // written back as one step; answered requests move from "requests" to "results" and
        // unanswered ones stay, in their order.
        manager_.updateWriteQueue([this](json::object root) {
            json::array pending;
            // A missing or non-array "requests" counts as no requests rather than failing.
            json::array requestList =
                root["requests"].is_array() ? root["requests"].as_array() : json::array{};
            // Created when absent so that the reference taken below always points at an array.
            if (!root["results"].is_array()) {
                root["results"] = json::array{};
            }
            json::array& results = root["results"].as_array();
            for (json::value& element : requestList) {
                const json::object& request = element.as_object();
                requests.push_back(request);
                if (auto entry = answer(request)) {
                    // Each result starts from the request's id and then takes every field the
                    // answer gave, so an answer that set "id" itself would overwrite it.
                    json::object result{{"id", request.at("id")}};
                    for (const auto& field : *entry) {
                        result[field.key()] = field.value();
                    }
                    // Stamped from the manual clock, so the value depends only on what the test
                    // set and the sleeps so far.
                    result["completedAt"] = clock_.nowMilliseconds();
                    results.emplace_back(std::move(result));
                } else {
                    pending.emplace_back(request);
                }
            }
            // Only requests that got no answer remain pending.
            root["requests"] = std::move(pending);
            return root;
        });
    }

    const AppGroupManager& manager_;
    ManualClock& clock_;
    int sleeps_ = 0;
};

class WriteActionsTest : public quorvane::testing::HandlerActionTest {
  protected:
    // Built from the fixture's manager and clock, so its sleep hook is in place for the whole
    // test.
    FakeApplication application{manager, clock};
    // Read when the fixture is built, before any sleep, so tests can rebuild expected ids and
    // reset the clock to this same millisecond.
    const std::int64_t startMs = clock.nowMilliseconds();

    // Request numbers in the order given, then 9999 for ever.
    void useNumbers(std::vector<int> numbers) {
        // The lambda's call operator is const, so the position lives behind a shared pointer; with
        // {4321} the first draw gives 4321 and every later one 9999.
        auto next = std::make_shared<std::size_t>(0);
        handler.useRequestNumberSource([numbers = std::move(numbers), next] {
            return *next < numbers.size() ? numbers[(*next)++] : 9999;
        });
    }

    void clearQueue() {
        // Replacing the root with an empty object drops both pending requests and earlier results.
        ASSERT_TRUE(manager.updateWriteQueue([](json::object) { return json::object{}; }));
    }

    int writeRequestPosts() const { return center.postCount("app.quorvane.write-request"); }
};

struct WriteAction {
    const char* name;
    std::chrono::seconds wait;
};

// Each write action with how long its wait lasts when no result ever arrives: 5 s for the first
// four, 30 s for the last four.
constexpr WriteAction kWriteActions[] = {
    {"create", 5s},      {"remove", 5s},       {"update", 5s},     {"move", 5s},
    {"removeTree", 30s}, {"createBatch", 30s}, {"moveBatch", 30s}, {"removeBatch", 30s},
};

// Each action is sent three times: answered, failing and unanswered. The observer records the
// queue at every post, so the final check shows that every post came after its request was
// written.
TEST_F(WriteActionsTest, EveryActionQueuesItsRequestAndRepliesWithTheResult) {
    const std::string params = R"({"id":"b1","items":[{"id":"x"}],"extra":{"k":[1,2.5,null]},"n":-3})";
    application.answer = [](const json::object& request) -> std::optional<json::object> {
        const std::string action(request.at("action").as_string());
        if (request.at("params").as_object().contains("fail")) {
            return json::object{{"status", "error"}, {"error", action + " failed: Item not found"}};
        }
        return json::object{{"status", "completed"}, {"result", {{"done", action}}}};
    };
    // The application is woken only once its request stands in the queue.
    struct Watch {
        const AppGroupManager* manager;
        std::vector<std::size_t> pendingAtPost;
    } watch{&manager, {}};
    center.addObserver(
        &watch,
        [](NotificationCenter*, const void* observer, const char*, const void*, const void*) {
            // The observer pointer given to addObserver is the Watch itself, so the cast recovers
            // it.
            auto* w = static_cast<Watch*>(const_cast<void*>(observer));
            auto queue = w->manager->readJSON("write-queue.json");
            // A missing file or array is recorded as 0, which the final comparison would reject.
            const json::array* requests = queue ? jsonArray(*queue, "requests") : nullptr;
            w->pendingAtPost.push_back(requests != nullptr ? requests->size() : 0);
        },
        "app.quorvane.write-request");
    for (const WriteAction& action : kWriteActions) {
        SCOPED_TRACE(action.name);
        application.requests.clear();
        clearQueue();
        const int postsBefore = writeRequestPosts();
        // Earlier iterations slept on the clock, so it is put back to startMs to keep both the id
        // and createdAt at startMs for every action.
        clock.setNow(Clock::WallTime(std::chrono::milliseconds(startMs)));
        useNumbers({4321});

        // The application answers on the handler's first poll sleep.
        auto sleptBefore = clock.totalSlept();
        // The reply is the "result" object of the completed entry.
        EXPECT_EQ(send(action.name, params), fmt::format(R"({{"done":"{}"}})", action.name));
        // A single 100 ms sleep: the fake answered on the first sleep and the poll after it found
        // the result.
        EXPECT_EQ(clock.totalSlept() - sleptBefore, 100ms);
        EXPECT_EQ(writeRequestPosts(), postsBefore + 1);
        ASSERT_EQ(application.requests.size(), 1u);
        // The expected params go through parse and serialize so that they are compared in the same
        // formatting as the queued copy.
        EXPECT_EQ(serializeJson(application.requests[0]),
                  fmt::format(R"({{"id":"req_{0}_4321","action":"{1}","params":{2},"status":"pending",)"
                              R"("createdAt":{0}}})",
                              startMs, action.name, serializeJson(*parseJson(params))));

        // With "fail" in its params the fake writes an error entry, and its text comes back as the
        // error.
        EXPECT_EQ(send(action.name, R"({"fail":true})"),
                  fmt::format(R"({{"error":"{} failed: Item not found"}})", action.name));

        // Nobody answers: the wait ends at its deadline.
        FakeApplication::Answer answer = std::exchange(application.answer, nullptr);
        // The answer was taken out with std::exchange, so the fake leaves the request pending and
        // the handler's total sleep equals the action's deadline, 5 s or 30 s.
        sleptBefore = clock.totalSlept();
        EXPECT_EQ(send(action.name, params), R"({"error":"host_app_not_running"})");
        EXPECT_EQ(clock.totalSlept() - sleptBefore, action.wait);
        // Put back for the next action.
        application.answer = std::move(answer);
    }
    // Eight actions times three sends gives 24 posts, and each one saw exactly one pending
    // request, its own.
    EXPECT_EQ(watch.pendingAtPost, std::vector<std::size_t>(3 * std::size(kWriteActions), 1));
    // Removed before watch goes out of scope, since the center holds its address.
    center.removeObserver(&watch, "app.quorvane.write-request");
}

// Only a status of exactly "completed" succeeds: it answers with "result" when that is an object
// and {"success":true} otherwise. Any other status, including none, answers with the "error" text
// when it is a string and "unknown_error" otherwise.
TEST_F(WriteActionsTest, RepliesForEachKindOfResult) {
    struct Case {
        const char* name;
        const char* entry;  // the result entry without "id" and "completedAt"
        const char* reply;
    } cases[] = {
        {"completed with an object", R"({"status":"completed","result":{"id":"n1","title":"T","x":[]}})",
         R"({"id":"n1","title":"T","x":[]})"},
        {"completed with an empty object", R"({"status":"completed","result":{}})", R"({})"},
        {"completed without result", R"({"status":"completed"})", R"({"success":true})"},
        {"completed with a list", R"({"status":"completed","result":[1]})", R"({"success":true})"},
        {"completed beside an error", R"({"status":"completed","error":"x"})", R"({"success":true})"},
        {"error with text", R"({"status":"error","error":"timeout"})", R"({"error":"timeout"})"},
        {"error with an empty text", R"({"status":"error","error":""})", R"({"error":""})"},
        {"error without text", R"({"status":"error"})", R"({"error":"unknown_error"})"},
        {"error with a number", R"({"status":"error","error":7})", R"({"error":"unknown_error"})"},
        {"no status", R"({"result":{"a":1}})", R"({"error":"unknown_error"})"},
        {"status of another case", R"({"status":"Completed","result":{"a":1}})",
         R"({"error":"unknown_error"})"},
        {"numeric status with text", R"({"status":1,"error":"odd"})", R"({"error":"odd"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda captures c by reference, which stays valid because it is only called during
        // this iteration's send.
        application.answer = [&](const json::object&) { return parseJson(c.entry)->as_object(); };
        EXPECT_EQ(send("create", R"({"title":"T"})"), c.reply);
    }
}

TEST_F(WriteActionsTest, AResultThatComesLateStillCounts) {
    application.answer = [](const json::object&) {
        return json::object{{"status", "completed"}, {"result", {{"late", true}}}};
    };
    // Just before the 5 s deadline: the poll after the 49th sleep finds it.
    application.answerFrom = 49;
    EXPECT_EQ(send("move"), R"({"late":true})");
    // 49 sleeps of 100 ms each: the wait ended on the poll right after the answer, not at the
    // deadline.
    EXPECT_EQ(clock.totalSlept(), 4900ms);
}

TEST_F(WriteActionsTest, EachWaitsOnlyForItsOwnId) {
    // A result for some other request is no answer to this one.
    ASSERT_TRUE(manager.updateWriteQueue([](json::object) {
        return parseJson(
                   R"({"requests":[],"results":[{"id":"req_1_1000","status":"completed","result":{}}]})")
            ->as_object();
    }));
    // The fixture sets no answer, so only the foreign result sits in "results"; the send must not
    // take it as its own, and it times out.
    EXPECT_EQ(send("remove", R"({"id":"a"})"), R"({"error":"host_app_not_running"})");
}

TEST_F(WriteActionsTest, ARequestThatCannotBeQueuedIsRefusedAtOnce) {
    struct Case {
        const char* name;
        bool noContainer;
    } cases[] = {{"a directory where the queue belongs", false}, {"no container", true}};
    // A non-empty directory at the queue's path makes writing the queue fail; the file inside also
    // lets the end of the test check that the directory was left alone.
    std::filesystem::create_directories(dir / "write-queue.json" / "keep");
    // A manager built with no container path, the second way a queue write fails.
    AppGroupManager none(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate handler on the chosen manager, sharing the fixture's clock and notification
        // center so that posts and sleeps are still counted.
        SafariWebExtensionHandler target(c.noContainer ? none : manager, clock);
        target.useNotificationCenter(center);
        LogCapture logs;
        for (const WriteAction& action : kWriteActions) {
            EXPECT_EQ(send(target, action.name, R"({"id":"a"})"), R"({"error":"failed_to_queue"})");
        }
        // One error log per refused action; the checks after the loop show that the refusal comes
        // before any post or sleep.
        EXPECT_EQ(logs.count("Failed to queue write request"), std::size(kWriteActions));
        ASSERT_FALSE(logs.records().empty());
        EXPECT_EQ(logs.records().front().level, LogLevel::Error);
    }
    EXPECT_EQ(writeRequestPosts(), 0);
    EXPECT_EQ(clock.totalSlept(), 0ns);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "write-queue.json" / "keep"));
}

// Ids are req_<milliseconds>_<number>. When a drawn id is already in use, whether by a pending
// request or by a result, the handler draws again. The list holds enough 4242s to cover both
// cases, so each case ends on 5151.
TEST_F(WriteActionsTest, RequestsOfOneMillisecondThatDrawAlikeKeepApartIds) {
    const std::string sameId = fmt::format("req_{}_4242", startMs);
    application.answer = [](const json::object& request) {
        return json::object{{"status", "completed"}, {"result", {{"for", request.at("id")}}}};
    };
    struct Case {
        const char* name;
        bool takenByPending;  // else by a result the application already wrote
    } cases[] = {{"taken by a pending request", true}, {"taken by a result", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearQueue();
        clock.setNow(Clock::WallTime(std::chrono::milliseconds(startMs)));
        useNumbers({4242, 4242, 4242, 5151});
        if (c.takenByPending) {
            // Another extension process queued it; the application has not run yet.
            json::object other{{"id", sameId},
                               {"action", "create"},
                               {"params", json::object{}},
                               {"status", "pending"},
                               {"createdAt", startMs}};
            // Queued directly, so the id already stands in "requests" when the handler draws; the
            // handler draws before its first sleep gives the fake a turn.
            ASSERT_TRUE(manager.enqueueWriteRequest(other));
        } else {
            // This first send takes req_<startMs>_4242, and its result stays in "results" because
            // clearQueue runs only at the start of each case.
            EXPECT_EQ(send("create"), fmt::format(R"({{"for":"{}"}})", sameId));
        }
        // The second request is drawn in the same millisecond as the first.
        clock.setNow(Clock::WallTime(std::chrono::milliseconds(startMs)));
        const std::string ownId = fmt::format("req_{}_5151", startMs);
        EXPECT_EQ(send("create"), fmt::format(R"({{"for":"{}"}})", ownId));
        // The last request the fake saw is the one this send queued, so its id is checked apart
        // from the reply.
        EXPECT_EQ(application.requests.back().at("id"), json::value(ownId));
        application.requests.clear();
    }
}

TEST_F(WriteActionsTest, DefaultRequestNumbersLieBetween1000And9999) {
    // Enough draws that every number turns up but with a chance below 1e-10.
    std::vector<bool> seen(10000, false);
    // 300000 draws over 9000 possible values, about 33 per value, so a value never drawn points to
    // a narrower range.
    for (int i = 0; i < 300000; ++i) {
        const int number = SafariWebExtensionHandler::drawRequestNumber();
        ASSERT_GE(number, 1000);
        ASSERT_LE(number, 9999);
        // Indexed by the number itself; slots below 1000 stay unused.
        seen[static_cast<std::size_t>(number)] = true;
    }
    EXPECT_EQ(std::count(seen.begin() + 1000, seen.end(), true), 9000);

    // Without a source of its own the handler uses them.
    SafariWebExtensionHandler plain(manager, clock);
    // No useRequestNumberSource call on this handler, so its numbers come from drawRequestNumber.
    plain.useNotificationCenter(center);
    application.answer = [](const json::object& request) {
        return json::object{{"status", "completed"}, {"result", {{"for", request.at("id")}}}};
    };
    const std::string reply = send(plain, "update", R"({"id":"a"})");
    // The doubled braces are fmt escapes; the pattern wants exactly four digits with no leading
    // zero after req_<startMs>_.
    EXPECT_TRUE(
        std::regex_match(reply, std::regex(fmt::format(R"(\{{"for":"req_{}_[1-9][0-9]{{3}}"\}})", startMs))))
        << reply;
}

// ---- waitForChanges ----------------------------------------------------------

class WaitForChangesTest : public quorvane::testing::HandlerActionTest {
  protected:
    // A log whose kept events carry the offsets 50 to 249, "nextOffset" 250.
    void writeLog() {
        std::vector<json::object> events;
        // Event ids e0 to e249 follow their offsets, so e248 carries _offset 248 in the replies
        // below.
        for (int i = 0; i < 250; ++i) {
            events.push_back(json::object{{"type", "created"}, {"id", fmt::format("e{}", i)}});
        }
        ASSERT_TRUE(manager.appendChangeEvents(std::move(events)));
    }
};

TEST_F(WaitForChangesTest, WithoutTheApplicationItAnswersAtOnce) {
    const std::string notRunning = R"({"noChange":true,"hostRunning":false})";
    writeLog();
    EXPECT_EQ(send("waitForChanges"), notRunning);  // no lock file
    // Checking for the application does not create the lock file.
    EXPECT_FALSE(dir.exists("host.lock"));
    dir.write("host.lock", "");
    EXPECT_EQ(send("waitForChanges", R"({"lastOffset":3})"), notRunning);  // nobody holds it

    AppGroupManager none(std::nullopt);
    SafariWebExtensionHandler lost(none, clock);
    // A handler whose manager has no container answers the same way, and none of the three calls
    // slept.
    EXPECT_EQ(send(lost, "waitForChanges", "{}"), notRunning);
    EXPECT_EQ(clock.totalSlept(), 0ns);
}

TEST_F(WaitForChangesTest, AnswersFromTheLog) {
    writeLog();
    // Holding the lock marks the application as running for every case below.
    HeldHostLock lock(dir.path());
    // An offset that is 0, absent, non-numeric or past the end gives the current offset without
    // changes. An offset below the oldest kept event, 50, asks for a full refresh. 248.9 behaves
    // as 248. Only an offset at the newest event waits the full 5 s, and its reply then carries no
    // offset.
    struct Case {
        const char* params;
        const char* reply;
        std::chrono::milliseconds slept;
    } cases[] = {
        {R"({})", R"({"noChange":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":0})", R"({"noChange":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":1e300})", R"({"noChange":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":"247"})", R"({"noChange":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":30})", R"({"fullRefreshRequired":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":49})", R"({"fullRefreshRequired":true,"offset":249,"hostRunning":true})", 0ms},
        {R"({"lastOffset":247})",
         R"({"changes":[{"type":"created","id":"e248","_offset":248},{"type":"created","id":"e249","_offset":249}],)"
         R"("offset":249,"hostRunning":true})",
         0ms},
        {R"({"lastOffset":248.9})",
         R"({"changes":[{"type":"created","id":"e249","_offset":249}],"offset":249,"hostRunning":true})",
         0ms},
        {R"({"lastOffset":249})", R"({"noChange":true,"hostRunning":true})", 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto before = clock.totalSlept();
        EXPECT_EQ(send("waitForChanges", c.params), c.reply);
        EXPECT_EQ(clock.totalSlept() - before, c.slept);
    }
}

TEST_F(WaitForChangesTest, WithoutALogItWaitsTheWholeTime) {
    HeldHostLock lock(dir.path());
    // With no log there is nothing newer to find, so it polls until the 5 s deadline.
    EXPECT_EQ(send("waitForChanges", R"({"lastOffset":5})"), R"({"noChange":true,"hostRunning":true})");
    EXPECT_EQ(clock.totalSlept(), 5000ms);
}

TEST_F(WaitForChangesTest, EventsAppendedMeanwhileAreHandedOut) {
    HeldHostLock lock(dir.path());
    writeLog();
    int sleeps = 0;
    // The third sleep appends one event, which gets offset 250. The poll after it hands the event
    // out, so the wait took three sleeps, 1500 ms at 500 ms each.
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 3) {
            manager.appendChangeEvents({json::object{{"type", "removed"}, {"id", "gone"}}});
        }
    });
    EXPECT_EQ(
        send("waitForChanges", R"({"lastOffset":249})"),
        R"({"changes":[{"type":"removed","id":"gone","_offset":250}],"offset":250,"hostRunning":true})");
    EXPECT_EQ(clock.totalSlept(), 1500ms);
    // The hook captures locals of this test, so it is cleared before they go away.
    clock.setSleepHook(nullptr);
}

TEST_F(WaitForChangesTest, AnApplicationThatQuitsEndsTheWait) {
    writeLog();
    // Held in an optional so the hook can release it in the middle of the wait.
    std::optional<HeldHostLock> lock(std::in_place, dir.path());
    int sleeps = 0;
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 2) {
            // Released on the second sleep; the next poll finds nobody holding the lock and ends
            // the wait at 1000 ms.
            lock.reset();
        }
    });
    EXPECT_EQ(send("waitForChanges", R"({"lastOffset":249})"), R"({"noChange":true,"hostRunning":false})");
    EXPECT_EQ(clock.totalSlept(), 1000ms);
    clock.setSleepHook(nullptr);
}

}  // namespace
}  // namespace quorvane
