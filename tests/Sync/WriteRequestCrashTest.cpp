// A write-request pass killed with SIGKILL at every point where a fault can be
// injected, then a fresh process's pass: whatever moment the first one died
// at, every request changes Safari's file exactly once and gets one result.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "Platform/CountingNotificationCenter.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

constexpr int kBatchSize = 10;

// One pass over the harness whose directory is the only argument, in a
// process of its own, as a launch of the application makes it.
const ChildRole writeRequestsPass("writeRequestsPass", [](const std::vector<std::string>& arguments) {
    PipelineHarness h(arguments.at(0));
    AppGroupManager appGroup{h.container};
    ManualClock clock;
    ManualMainQueue mainQueue{&clock};
    CountingNotificationCenter center;
    StoreExecutor executor{"app.quorvane.test.store"};
    auto inline_ = [](BookmarkSyncEngine::Task task) { task(); };
    auto bridge = std::make_shared<PlistBridge>(h.plist, h.pipeline);
    auto engine = BookmarkSyncEngine::create(
        bridge, appGroup, {mainQueue, center, executor, clock, inline_, 10, nullptr, inline_});
    engine->processWriteRequests();
    return 0;
});

class WriteRequestCrashTest : public ::testing::Test {
  protected:
    PipelineHarness h;
    AppGroupManager appGroup{h.container};

    // The disk every run starts from: the old file, a container holding only
    // the queued requests: a batch of creates (found again by its new ids) and
    // an update (found again by the digests of the files it wrote).
    void reset() {
        h.writeRoot(crashTestRoot());
        std::filesystem::remove_all(h.container);
        std::filesystem::create_directories(h.container);
        json::array items;
        for (int i = 0; i < kBatchSize; ++i) {
            items.push_back(json::object{{"title", "batch-" + std::to_string(i)}, {"parentId", "BAR"}});
        }
        const std::pair<const char*, json::object> requests[] = {
            {"createBatch", {{"items", items}}},
            {"update", {{"id", "A"}, {"newTitle", "Renamed"}}},
        };
        for (const auto& [action, params] : requests) {
            ASSERT_TRUE(appGroup.enqueueWriteRequest(json::object{{"id", std::string("req-") + action},
                                                                  {"action", action},
                                                                  {"params", params},
                                                                  {"status", "pending"},
                                                                  {"createdAt", 0}}));
        }
    }

    // The ids of the file's items.
    std::set<std::string> ids() const {
        std::set<std::string> result;
        std::function<void(const std::vector<BookmarkNode>&)> walk =
            [&](const std::vector<BookmarkNode>& nodes) {
                for (const BookmarkNode& node : nodes) {
                    result.insert(node.id);
                    if (node.children) {
                        walk(*node.children);
                    }
                }
            };
        walk(PlistBridge(h.plist).readBookmarks());
        return result;
    }

    // Every title of the file's items with how often it occurs.
    std::map<std::string, int> titles() const {
        std::map<std::string, int> counts;
        std::function<void(const std::vector<BookmarkNode>&)> walk =
            [&](const std::vector<BookmarkNode>& nodes) {
                for (const BookmarkNode& node : nodes) {
                    ++counts[node.title];
                    if (node.children) {
                        walk(*node.children);
                    }
                }
            };
        walk(PlistBridge(h.plist).readBookmarks());
        return counts;
    }
};

TEST_F(WriteRequestCrashTest, EveryRequestChangesTheFileOnceWhereverTheProcessDies) {
    // The points one undisturbed pass passes, in order.
    reset();
    const std::vector<std::string> arguments{h.dir.path().string()};
    const std::vector<std::string> points = faultPointsOf(writeRequestsPass, arguments);
    for (std::string_view point :
         {"plistWrite.afterRecord", "plistWrite.afterReplace", "writeRequests.beforeQueueRewrite"}) {
        EXPECT_NE(std::find(points.begin(), points.end(), point), points.end()) << point;
    }
    ASSERT_GE(points.size(), 20u);
    // Killed where something is about to change on disk, up to the queue's
    // rewrite (what follows is the read pass, which writes no request's
    // change). Reads and lock waits change nothing the next point misses.
    std::vector<std::size_t> kills;
    for (std::size_t n = 1; n <= points.size(); ++n) {
        const std::string& point = points[n - 1];
        if (point != "readWholeFile" && point != "coordinate") {
            kills.push_back(n);
        }
        if (point == "atomicWrite.rename" &&
            std::find(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n),
                      "writeRequests.beforeQueueRewrite") !=
                points.begin() + static_cast<std::ptrdiff_t>(n)) {
            break;
        }
    }

    int recovered = 0;
    for (const std::size_t n : kills) {
        const std::string where = points[n - 1];
        SCOPED_TRACE("killed at point " + std::to_string(n) + ": " + where);
        reset();
        const int killed = writeRequestsPass.runKilledAt(n, arguments);
        EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
        // Died with Safari's file changed and the requests still pending.
        if (h.root() != crashTestRoot() &&
            !jsonArray(*appGroup.readJSON(kWriteQueueFile), "requests")->empty()) {
            ++recovered;
        }
        // The next launch's pass.
        ASSERT_EQ(writeRequestsPass.run(arguments), 0);

        const std::map<std::string, int> counts = titles();
        for (int i = 0; i < kBatchSize; ++i) {
            ASSERT_EQ(
                counts.count("batch-" + std::to_string(i)) ? counts.at("batch-" + std::to_string(i)) : 0, 1)
                << "batch-" << i;
        }
        EXPECT_EQ(counts.count("Renamed") ? counts.at("Renamed") : 0, 1);
        EXPECT_EQ(counts.count("Alpha"), 0u);

        // One completed result per request, which tells what the file holds.
        const json::object queue = *appGroup.readJSON(kWriteQueueFile);
        EXPECT_TRUE(jsonArray(queue, "requests")->empty());
        std::map<std::string, int> results;
        for (const json::value& entry : *jsonArray(queue, "results")) {
            const json::object& result = entry.as_object();
            const std::string id = jsonString(result, "id").value_or("");
            ++results[id];
            EXPECT_EQ(jsonString(result, "status"), "completed") << serializeJson(result);
            if (id == "req-createBatch") {
                // The ids reported are the ones in the file.
                const json::array& made = *jsonArray(*jsonObject(result, "result"), "results");
                EXPECT_EQ(made.size(), static_cast<std::size_t>(kBatchSize));
                const std::set<std::string> inFile = ids();
                for (const json::value& node : made) {
                    EXPECT_TRUE(inFile.contains(jsonString(node.as_object(), "id").value_or("")));
                }
            }
        }
        EXPECT_EQ(results, (std::map<std::string, int>{{"req-createBatch", 1}, {"req-update", 1}}));
    }
    // Kills fell between a replace and the queue's rewrite, where the journal decides.
    EXPECT_GT(recovered, 3);
}

}  // namespace
}  // namespace quorvane
