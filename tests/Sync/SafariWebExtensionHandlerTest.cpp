/*
 * Tests SafariWebExtensionHandler, which answers extension messages by action name with JSON built
 * from files in an app group directory. The fixture roots an AppGroupManager in a TempDir and
 * gives the handler a ManualClock. send() turns the params into a message, calls handleMessage and
 * serializes the reply compactly, so key order and number formatting are part of each expectation.
 * Tests write bookmarks-cache.json, identity.json and the cloud files directly. They hold
 * host.lock through HeldHostLock to make the host app look running, and they set ages and observe
 * waitForUpdate's polling through the clock.
 */
#include "Sync/SafariWebExtensionHandler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Support/TempDir.hpp"
#include "Sync/HandlerActionTest.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::HeldHostLock;
using quorvane::testing::TempDir;

// Members are initialized in declaration order, so dir must come before manager, and manager and
// clock before handler, which take references to them.
class HandlerTest : public ::testing::Test {
  protected:
    TempDir dir;
    AppGroupManager manager{dir.path()};
    ManualClock clock;
    SafariWebExtensionHandler handler{manager, clock};

    // Cache timestamps are in milliseconds on this clock, so ages are set by subtracting from it.
    std::int64_t nowMs() const { return clock.nowMilliseconds(); }

    void writeFile(std::string_view name, std::string_view json) { dir.write(name, json); }

    // The reply as compact JSON, so key order and number kinds count.
    std::string send(std::string_view action, std::string_view params = "{}") {
        // params must parse to a JSON object; an EXPECT failure here names the offending text.
        auto message = parseJson(params);
        EXPECT_TRUE(message && message->is_object()) << params;
        json::object object = message->get_object();
        // The action goes both into the message object and as handleMessage's first argument.
        object["action"] = action;
        return serializeJson(handler.handleMessage(action, object));
    }
};

TEST_F(HandlerTest, UnknownActions) {
    // Names that differ by case, by a trailing space or by a decomposed accent are all unknown.
    // Action matching has no trimming, case folding or normalization, unlike the id lookups
    // further down.
    const char* names[] = {"", "Create", "checkpermission", "getTree ", "removetree", "create\u0301"};
    for (const char* name : names) {
        EXPECT_EQ(send(name), serializeJson(json::object{{"error", std::string("unknown action: ") + name}}));
    }
}

// One row of a table shared by checkPermission and getTree. ageMs is subtracted from now to make
// the timestamp, so a negative value puts it in the future. lockHeld holds the host lock during
// the call.
struct PermissionCase {
    const char* name;
    std::optional<std::string> cache;  // "$T" is replaced by the timestamp
    std::int64_t ageMs;
    bool lockHeld;
    const char* expected;
};

// Replaces only the first "$T". Each template in these tables has at most one.
std::string withTimestamp(std::string text, std::int64_t timestamp) {
    const auto at = text.find("$T");
    if (at != std::string::npos) {
        text.replace(at, 2, std::to_string(timestamp));
    }
    return text;
}

TEST_F(HandlerTest, CheckPermission) {
    // granted is true only for status "granted" with an age under 30000 ms: 29999 passes and 30000
    // fails. A held host lock accepts any age, and a future timestamp counts as fresh. A missing
    // or text timestamp, or a cache that is not an object, gives no_cache. A missing or non-string
    // status is reported as "unknown".
    const PermissionCase cases[] = {
        {"no cache", std::nullopt, 0, false, R"({"granted":false,"permissionStatus":"no_cache"})"},
        {"no timestamp", R"({"permissionStatus":"granted","tree":[]})", 0, false,
         R"({"granted":false,"permissionStatus":"no_cache"})"},
        {"text timestamp", R"({"timestamp":"1","permissionStatus":"granted"})", 0, false,
         R"({"granted":false,"permissionStatus":"no_cache"})"},
        {"not an object", "[1]", 0, false, R"({"granted":false,"permissionStatus":"no_cache"})"},
        {"fresh", R"({"timestamp":$T,"permissionStatus":"granted"})", 0, false,
         R"({"granted":true,"permissionStatus":"granted"})"},
        {"1 ms under the limit", R"({"timestamp":$T,"permissionStatus":"granted"})", 29999, false,
         R"({"granted":true,"permissionStatus":"granted"})"},
        {"exactly the limit", R"({"timestamp":$T,"permissionStatus":"granted"})", 30000, false,
         R"({"granted":false,"permissionStatus":"granted"})"},
        {"exactly the limit, app running", R"({"timestamp":$T,"permissionStatus":"granted"})", 30000, true,
         R"({"granted":true,"permissionStatus":"granted"})"},
        {"an hour old, app running", R"({"timestamp":$T,"permissionStatus":"granted"})", 3600000, true,
         R"({"granted":true,"permissionStatus":"granted"})"},
        {"future", R"({"timestamp":$T,"permissionStatus":"granted"})", -60000, false,
         R"({"granted":true,"permissionStatus":"granted"})"},
        {"denied", R"({"timestamp":$T,"permissionStatus":"denied"})", 0, true,
         R"({"granted":false,"permissionStatus":"denied"})"},
        {"no status", R"({"timestamp":$T})", 0, false, R"({"granted":false,"permissionStatus":"unknown"})"},
        {"numeric status", R"({"timestamp":$T,"permissionStatus":1})", 0, false,
         R"({"granted":false,"permissionStatus":"unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps an earlier case's cache from leaking into a case that has
        // none.
        std::filesystem::remove(dir / "bookmarks-cache.json");
        if (c.cache) {
            writeFile("bookmarks-cache.json", withTimestamp(*c.cache, nowMs() - c.ageMs));
        }
        // The lock lives in the loop body, so it is released before the next case.
        std::optional<HeldHostLock> lock;
        if (c.lockHeld) {
            lock.emplace(dir.path());
        }
        EXPECT_EQ(send("checkPermission"), c.expected);
    }
}

TEST_F(HandlerTest, GetTree) {
    // getTree is stale only when the age is over 30000 ms, so exactly 30000 is fresh here, while
    // checkPermission refuses it. The reply orders its keys tree, timestamp, stale,
    // permissionStatus and re-serializes numbers, so 1.5 comes back as 1.5E0. With a text or
    // oversized timestamp, it returns tree and permissionStatus as stored, with no timestamp or
    // stale. A cache without tree gives no_cache.
    const PermissionCase cases[] = {
        {"no cache", std::nullopt, 0, false, R"({"error":"no_cache","tree":[]})"},
        {"no tree", R"({"timestamp":$T,"permissionStatus":"granted"})", 0, false,
         R"({"error":"no_cache","tree":[]})"},
        {"fresh", R"({"timestamp":$T,"permissionStatus":"granted","tree":[{"id":"a","x":[1.5,null]}]})", 0,
         false,
         R"({"tree":[{"id":"a","x":[1.5E0,null]}],"timestamp":$T,"stale":false,"permissionStatus":"granted"})"},
        {"exactly the limit", R"({"timestamp":$T,"tree":[]})", 30000, false,
         R"({"tree":[],"timestamp":$T,"stale":false})"},
        {"1 ms over the limit", R"({"timestamp":$T,"tree":[]})", 30001, false,
         R"({"tree":[],"timestamp":$T,"stale":true})"},
        {"an hour old, app running", R"({"timestamp":$T,"tree":[]})", 3600000, true,
         R"({"tree":[],"timestamp":$T,"stale":false})"},
        {"future", R"({"timestamp":$T,"tree":[]})", -5000, false,
         R"({"tree":[],"timestamp":$T,"stale":false})"},
        {"text timestamp", R"({"timestamp":"abc","tree":{"odd":true},"permissionStatus":7})", 0, false,
         R"({"tree":{"odd":true},"permissionStatus":7})"},
        {"huge timestamp", R"({"timestamp":1e300,"tree":null})", 0, false, R"({"tree":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "bookmarks-cache.json");
        // Computed once, so the file and the expected reply carry the same timestamp.
        const std::int64_t stamp = nowMs() - c.ageMs;
        if (c.cache) {
            writeFile("bookmarks-cache.json", withTimestamp(*c.cache, stamp));
        }
        std::optional<HeldHostLock> lock;
        if (c.lockHeld) {
            lock.emplace(dir.path());
        }
        EXPECT_EQ(send("getTree"), withTimestamp(c.expected, stamp));
    }
}

TEST_F(HandlerTest, GetTreeTruncatesAFractionalTimestampButJudgesItUnrounded) {
    // 30000.5 ms old: the whole part alone would be exactly the limit, not stale.
    const double stamp = static_cast<double>(nowMs()) - 30000.5;
    // {:.1f} writes the stamp with its .5, making the file's timestamp fractional.
    writeFile("bookmarks-cache.json", fmt::format(R"({{"timestamp":{:.1f},"tree":[]}})", stamp));
    // now - 30000.5 truncates to now - 30001 in the reply. Staleness is judged on the full 30000.5
    // ms age, which is over the limit.
    EXPECT_EQ(send("getTree"), fmt::format(R"({{"tree":[],"timestamp":{},"stale":true}})", nowMs() - 30001));
}

// lastTimestamp is read leniently. Absent, text, boolean or 1e300 values all count as no usable
// value, and the tree comes back at once. A number is compared unrounded: 0.9 is below the cached
// 1, so the cache is newer. 1, 1.9 and 2 are not below it, so the handler waits and answers
// noChange.
TEST_F(HandlerTest, WaitForUpdateReadsLastTimestampLeniently) {
    writeFile("bookmarks-cache.json", R"({"timestamp":1,"tree":[{"id":"a"}],"permissionStatus":"granted"})");
    const std::string tree = R"({"tree":[{"id":"a"}],"timestamp":1,"permissionStatus":"granted"})";
    const std::string noChange = R"({"noChange":true})";
    struct Case {
        const char* params;
        const std::string& expected;
    } cases[] = {
        {"{}", tree},
        {R"({"lastTimestamp":"abc"})", tree},
        {R"({"lastTimestamp":true})", tree},
        {R"({"lastTimestamp":0.9})", tree},
        {R"({"lastTimestamp":1e300})", tree},
        {R"({"lastTimestamp":1})", noChange},
        {R"({"lastTimestamp":1.9})", noChange},
        {R"({"lastTimestamp":2})", noChange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto before = clock.totalSlept();
        EXPECT_EQ(send("waitForUpdate", c.params), c.expected);
        // noChange comes only after sleeping 5000 ms in total, and an immediate answer sleeps not
        // at all.
        EXPECT_EQ(clock.totalSlept() - before, c.expected == noChange ? 5000ms : 0ms);
    }
}

TEST_F(HandlerTest, WaitForUpdateAnswersOnceANewerCacheAppears) {
    writeFile("bookmarks-cache.json", R"({"timestamp":100,"tree":[]})");
    int sleeps = 0;
    // The hook runs at each sleep. On the third it writes a newer cache, so the poll after it
    // answers.
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 3) {
            writeFile("bookmarks-cache.json", R"({"timestamp":101,"tree":[{"id":"n"}]})");
        }
    });
    EXPECT_EQ(send("waitForUpdate", R"({"lastTimestamp":100})"), R"({"tree":[{"id":"n"}],"timestamp":101})");
    // Three sleeps add up to 1500 ms, which means each poll sleeps 500 ms.
    EXPECT_EQ(clock.totalSlept(), 1500ms);
}

TEST_F(HandlerTest, WaitForUpdateReadsACacheAgainOnlyWhenItsFileChanged) {
    const std::string cache = R"({"timestamp":100,"tree":[]})";
    writeFile("bookmarks-cache.json", cache);
    int sleeps = 0;
    // On the fourth sleep the file is replaced with the same bytes, so its timestamp is still 100
    // and still not newer.
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 4) {
            // The same bytes in a new file, still not newer.
            ASSERT_TRUE(writeFileAtomically(dir / "bookmarks-cache.json", cache));
        }
    });
    const auto before = AppGroupReadStats::snapshot().readCount;
    EXPECT_EQ(send("waitForUpdate", R"({"lastTimestamp":100})"), R"({"noChange":true})");
    // Only two reads happen: the first one and one after the file was replaced. Polls that find
    // the file unchanged do not read it again.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount - before, 2);
}

TEST_F(HandlerTest, WaitForUpdateEdgeCases) {
    // Without a cache it only waits.
    EXPECT_EQ(send("waitForUpdate", R"({"lastTimestamp":-5})"), R"({"noChange":true})");
    EXPECT_EQ(clock.totalSlept(), 5000ms);
    // A cache without stamp counts as 0, newer than -1; the reply has no "timestamp".
    writeFile("bookmarks-cache.json", R"({"permissionStatus":"denied"})");
    // The reply adds an empty tree, because the file has none.
    EXPECT_EQ(send("waitForUpdate", R"({"lastTimestamp":-1})"), R"({"tree":[],"permissionStatus":"denied"})");
}

TEST_F(HandlerTest, WaitForUpdateLogsTheRawParameter) {
    writeFile("bookmarks-cache.json", R"({"timestamp":5,"tree":[]})");
    LogCapture capture;
    send("waitForUpdate");
    send("waitForUpdate", R"({"lastTimestamp":"abc"})");
    send("waitForUpdate", R"({"lastTimestamp":1.9})");
    // The raw parameter is logged as given: nil when absent, the text itself, and 1.9 unrounded.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"waitForUpdate called with lastTimestamp=nil",
                                                            "waitForUpdate called with lastTimestamp=abc",
                                                            "waitForUpdate called with lastTimestamp=1.9"}));
    EXPECT_EQ(capture.records().at(0).level, LogLevel::Debug);
    EXPECT_EQ(capture.records().at(0).category, "ExtensionHandler");
}

// Holds the id x twice, with First x nested deeper but earlier in document order, plus an empty
// folder, a folder without a children key and an unknown extra field.
constexpr const char* kTreeCache = R"({"timestamp":1,"tree":[
  {"id":"root____","type":"folder","title":"","children":[
    {"id":"f1","type":"folder","title":"One","dateAdded":1.7e12,"children":[
      {"id":"b1","type":"bookmark","title":"B","url":"https://b.example/","extra":{"k":[1]}},
      {"id":"f2","type":"folder","title":"Empty","children":[]}]},
    {"id":"f3","type":"folder","title":"No children key"},
    {"id":"g","type":"folder","title":"G","children":[{"id":"x","type":"folder","title":"First x","children":[]}]},
    {"id":"x","type":"folder","title":"Second x","children":[{"id":"y","type":"bookmark","title":"Y"}]}]}]})";

// getChildren copies children as stored, extra fields included. An unknown, absent or non-string
// parentId gives an empty list. get x returns First x, so the search goes depth first in document
// order. get also re-serializes numbers, so 1.7e12 becomes 1.7E12.
TEST_F(HandlerTest, GetChildrenAndGet) {
    writeFile("bookmarks-cache.json", kTreeCache);
    struct Case {
        const char* action;
        const char* params;
        const char* expected;
    } cases[] = {
        {"getChildren", R"({"parentId":"f1"})",
         R"({"children":[{"id":"b1","type":"bookmark","title":"B","url":"https://b.example/","extra":{"k":[1]}},)"
         R"({"id":"f2","type":"folder","title":"Empty","children":[]}]})"},
        {"getChildren", R"({"parentId":"f2"})", R"({"children":[]})"},
        {"getChildren", R"({"parentId":"f3"})", R"({"children":[]})"},
        {"getChildren", R"({"parentId":"unknown"})", R"({"children":[]})"},
        {"getChildren", R"({})", R"({"children":[]})"},
        {"getChildren", R"({"parentId":5})", R"({"children":[]})"},
        // An empty folder found first lets the search go on to the next node.
        {"getChildren", R"({"parentId":"x"})", R"({"children":[{"id":"y","type":"bookmark","title":"Y"}]})"},
        {"get", R"({"id":"b1"})",
         R"({"node":{"id":"b1","type":"bookmark","title":"B","url":"https://b.example/","extra":{"k":[1]}}})"},
        {"get", R"({"id":"f1"})",
         R"({"node":{"id":"f1","type":"folder","title":"One","dateAdded":1.7E12,"children":[)"
         R"({"id":"b1","type":"bookmark","title":"B","url":"https://b.example/","extra":{"k":[1]}},)"
         R"({"id":"f2","type":"folder","title":"Empty","children":[]}]}})"},
        {"get", R"({"id":"x"})", R"({"node":{"id":"x","type":"folder","title":"First x","children":[]}})"},
        {"get", R"({"id":"nope"})", R"({"node":null})"},
        {"get", R"({})", R"({"node":null})"},
        {"get", R"({"id":["b1"]})", R"({"node":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        EXPECT_EQ(send(c.action, c.params), c.expected);
    }
}

TEST_F(HandlerTest, GetAndGetChildrenFindCanonicallyEquivalentIds) {
    // The cache holds the composed "\u00e9"; the scripts may ask with "e" and a
    // combining acute accent, and the other way round.
    writeFile("bookmarks-cache.json",
              "{\"tree\":[{\"id\":\"root____\",\"type\":\"folder\",\"title\":\"\",\"children\":["
              "{\"id\":\"gen-Caf\u00e9-\",\"type\":\"folder\",\"title\":\"Caf\u00e9\",\"children\":["
              "{\"id\":\"gen-Cafe\u0301-https://a/\",\"type\":\"bookmark\",\"title\":\"x\"}]},"
              "{\"id\":\"gen-Cafe-\",\"type\":\"folder\",\"title\":\"Cafe\",\"children\":[]}]}]}");
    struct Case {
        const char* action;
        std::string params;
        std::string expectedId;
    } cases[] = {
        {"get", "{\"id\":\"gen-Cafe\u0301-\"}", "gen-Caf\u00e9-"},
        {"get", "{\"id\":\"gen-Caf\u00e9-\"}", "gen-Caf\u00e9-"},
        {"get", "{\"id\":\"gen-Caf\u00e9-https://a/\"}", "gen-Cafe\u0301-https://a/"},
        // Equivalence is canonical only: the accent still counts.
        {"get", "{\"id\":\"gen-Cafe-\"}", "gen-Cafe-"},
        {"getChildren", "{\"parentId\":\"gen-Cafe\u0301-\"}", "gen-Cafe\u0301-https://a/"},
    };
    // The checked id is the one stored in the cache, not the one asked for.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        auto reply = parseJson(send(c.action, c.params));
        ASSERT_TRUE(reply);
        // get replies with a node member, and getChildren with a list whose first entry is
        // checked.
        const json::value* node = c.action == std::string("get")
                                      ? reply->as_object().if_contains("node")
                                      : &reply->as_object().at("children").as_array().at(0);
        ASSERT_TRUE(node != nullptr && node->is_object()) << serializeJson(*reply);
        EXPECT_EQ(jsonString(node->as_object(), "id"), c.expectedId);
    }
}

TEST_F(HandlerTest, TreeReadsWithoutAUsableTree) {
    // A tree that is not an array, or an array holding a non-object, is not used at all. That
    // holds even when b1 is in it, and lookups answer as if there were no cache.
    const char* caches[] = {nullptr, R"({"timestamp":1})", R"({"tree":{"id":"b1"}})",
                            R"({"tree":[{"id":"b1"},3]})"};
    for (const char* cache : caches) {
        SCOPED_TRACE(cache != nullptr ? cache : "no cache");
        std::filesystem::remove(dir / "bookmarks-cache.json");
        if (cache != nullptr) {
            writeFile("bookmarks-cache.json", cache);
        }
        EXPECT_EQ(send("getChildren", R"({"parentId":"b1"})"), R"({"children":[]})");
        EXPECT_EQ(send("get", R"({"id":"b1"})"), R"({"node":null})");
    }
}

TEST_F(HandlerTest, GetIdentity) {
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {nullptr, R"({"identity":null})"},
        {R"({"cloudDeviceId":"C","localInstallId":"L","updatedAt":1})",
         R"({"cloudDeviceId":"C","localInstallId":"L"})"},
        {R"({"cloudDeviceId":"C"})", R"({"identity":null})"},
        {R"({"cloudDeviceId":1,"localInstallId":"L"})", R"({"identity":null})"},
        {R"(["C","L"])", R"({"identity":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "no file");
        std::filesystem::remove(dir / "identity.json");
        if (c.file != nullptr) {
            writeFile("identity.json", c.file);
        }
        EXPECT_EQ(send("getIdentity"), c.expected);
    }
}

TEST_F(HandlerTest, GetCloudData) {
    // Each file gives only its own key, of any JSON type, and null when the file or the key is
    // missing; other keys are dropped.
    EXPECT_EQ(send("getCloudData"), R"({"bookmarks":null,"folders":null})");
    writeFile("quorvane-bookmarks.json", R"({"bookmarks":{"a":[1,{"b":null}]},"other":1})");
    writeFile("quorvane-folders.json", R"({"notFolders":[]})");
    EXPECT_EQ(send("getCloudData"), R"({"bookmarks":{"a":[1,{"b":null}]},"folders":null})");
    writeFile("quorvane-folders.json", R"({"folders":"text"})");
    EXPECT_EQ(send("getCloudData"), R"({"bookmarks":{"a":[1,{"b":null}]},"folders":"text"})");
}

TEST_F(HandlerTest, ReadsBehaveAsMissingWithoutAContainer) {
    // A manager with no container makes every read behave as if its file were missing, and the
    // host never counts as running.
    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    EXPECT_EQ(serializeJson(lost.handleMessage("checkPermission", {})),
              R"({"granted":false,"permissionStatus":"no_cache"})");
    EXPECT_EQ(serializeJson(lost.handleMessage("getTree", {})), R"({"error":"no_cache","tree":[]})");
    EXPECT_EQ(serializeJson(lost.handleMessage("getCloudData", {})), R"({"bookmarks":null,"folders":null})");
    EXPECT_EQ(serializeJson(lost.handleMessage("waitForUpdate", {})), R"({"noChange":true})");
    EXPECT_FALSE(lost.isHostAppRunning());
}

TEST_F(HandlerTest, HostLockProbe) {
    // No lock file: not running, and the probe does not create one.
    EXPECT_FALSE(handler.isHostAppRunning());
    EXPECT_FALSE(dir.exists("host.lock"));
    {
        HeldHostLock lock(dir.path());
        EXPECT_TRUE(handler.isHostAppRunning());
    }
    // A file nobody holds: not running, and the probe leaves it free.
    EXPECT_FALSE(handler.isHostAppRunning());
    // A new holder, after the first has been released, is seen as running.
    HeldHostLock again(dir.path());
    EXPECT_TRUE(handler.isHostAppRunning());
}

}  // namespace
}  // namespace quorvane
