// The real application asked to quit while the sync engine is in the middle
// of a read pass or a write: the quit waits for that work, and nothing of it
// runs on once the process has begun to take itself down.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ApplicationProcess;
using quorvane::testing::ExtensionProcess;
using quorvane::testing::TempDir;
using quorvane::testing::waitUntil;

constexpr std::string_view kStopped = "BookmarkSyncEngine stopped";
constexpr std::string_view kWaiting = "BookmarkSyncEngine stopping: waiting for";

class QuitProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(container());
        std::filesystem::create_directories(hold());
        writeLibrary(7);
    }

    std::filesystem::path container() const { return dir / "container"; }
    std::filesystem::path bookmarks() const { return dir / "Bookmarks.plist"; }
    std::filesystem::path hold() const { return dir / "hold"; }
    std::string log() const { return readWholeFile(dir / "container.app.stderr").value_or(""); }
    std::string output() const { return readWholeFile(dir / "container.app.stdout").value_or(""); }
    bool logContains(std::string_view text) const { return log().find(text) != std::string::npos; }

    void writeLibrary(std::uint64_t seed) const {
        ASSERT_TRUE(writeFileAtomically(bookmarks(), PropertyListSerialization::write(
                                                         tools::BookmarkFileGenerator(40, seed).generate())));
    }

    // The application, with the next rename onto `target` held once the
    // test arms the hold.
    std::unique_ptr<ApplicationProcess> start(const std::filesystem::path& target) const {
        std::vector<std::string> environment = testing::preloadEnvironment("hold-rename.so");
        environment.push_back("QUORVANE_TEST_HOLD_RENAME_TO=" + target.string());
        environment.push_back("QUORVANE_TEST_HOLD_DIR=" + hold().string());
        return std::make_unique<ApplicationProcess>(container(), bookmarks(), std::vector<std::string>{},
                                                    std::nullopt, "", environment);
    }
    void arm() const { ASSERT_TRUE(writeFileAtomically(hold() / "armed", "")); }
    bool held() const { return std::filesystem::exists(hold() / "held"); }
    void release() const { ASSERT_TRUE(writeFileAtomically(hold() / "release", "")); }

    // Asks the held application to quit and lets the held rename go once the
    // quit waits for it; the exit status.
    std::optional<int> quitWhileHeld(ApplicationProcess& app) const {
        EXPECT_TRUE(app.signal(SIGTERM));
        const bool waits = waitUntil([&] { return logContains(kWaiting) || app.wait(0ms); }, 20s);
        EXPECT_TRUE(waits && logContains(kWaiting)) << "the quit did not wait for the work in flight\n"
                                                    << log();
        // Until the rename goes on the engine has not stopped.
        EXPECT_FALSE(logContains(kStopped)) << log();
        EXPECT_FALSE(app.wait(200ms)) << "ended while its work was held";
        release();
        return app.wait(20s);
    }

    // The engine's lines after it said it stopped.
    std::vector<std::string> engineLinesAfterStop() const {
        const std::string all = log();
        std::vector<std::string> lines;
        const auto stopped = all.find(kStopped);
        if (stopped == std::string::npos) {
            return {"(never stopped)"};
        }
        std::istringstream rest(all.substr(stopped + kStopped.size()));
        for (std::string line; std::getline(rest, line);) {
            if (line.find(":SyncEngine]") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    TempDir dir;
};

TEST_F(QuitProcessTest, AQuitDuringAReadPassWaitsForItsCacheWrite) {
    auto app = start(container() / "bookmarks-cache.json");
    ASSERT_TRUE(app->waitUntilReady()) << log();

    // Another library replaces the file; the pass that reads it is held
    // just before its cache goes in place.
    arm();
    writeLibrary(8);
    ASSERT_TRUE(waitUntil([&] { return held(); }, 20s)) << log();

    EXPECT_EQ(quitWhileHeld(*app), 0) << log();
    const std::string all = log();
    // The held pass ended (its cache in place) before the engine said it stopped.
    const auto lastCacheLine = all.rfind("Cache updated");
    ASSERT_NE(lastCacheLine, std::string::npos) << all;
    ASSERT_NE(all.find(kWaiting), std::string::npos) << all;
    EXPECT_GT(lastCacheLine, all.find(kWaiting)) << all;
    EXPECT_LT(lastCacheLine, all.find(kStopped)) << all;
    EXPECT_TRUE(engineLinesAfterStop().empty()) << all;
    // And what it wrote is the new library.
    auto cache = AppGroupManager(container()).readJSON("bookmarks-cache.json");
    ASSERT_TRUE(cache);
    ASSERT_NE(jsonField(*cache, "tree"), nullptr);
    EXPECT_EQ(*jsonField(*cache, "tree"), BookmarkNode::toJson(PlistBridge(bookmarks()).readBookmarks()));
}

TEST_F(QuitProcessTest, AQuitDuringAWriteLetsItsSwapAndResultLand) {
    auto app = start(bookmarks());
    ASSERT_TRUE(app->waitUntilReady()) << log();

    // A create from the extension, held just before its new file goes in place.
    arm();
    auto asked = std::async(std::launch::async, [&] {
        ExtensionProcess extension(container());
        extension.sendRaw(
            tools::nativeMessageFrame(serializeJson(json::object{{"action", "create"},
                                                                 {"title", "Held"},
                                                                 {"url", "https://held.example/"},
                                                                 {"parentId", "BookmarksBar"}})));
        auto reply = extension.reply();
        extension.closeInput();
        extension.wait();
        return reply;
    });
    ASSERT_TRUE(waitUntil([&] { return held(); }, 20s)) << log();

    EXPECT_EQ(quitWhileHeld(*app), 0) << log();
    asked.wait();
    const std::string all = log();
    const auto completed = all.find("Write request completed");
    ASSERT_NE(completed, std::string::npos) << all;
    EXPECT_LT(completed, all.find(kStopped)) << all;
    EXPECT_TRUE(engineLinesAfterStop().empty()) << all;
    EXPECT_NE(output().find("step 8: atomic replace succeeded"), std::string::npos) << output();

    // The swap completed, and its result is in the queue for the extension.
    bool found = false;
    for (const BookmarkNode& root : PlistBridge(bookmarks()).readBookmarks()) {
        std::vector<const BookmarkNode*> pending{&root};
        while (!pending.empty()) {
            const BookmarkNode* node = pending.back();
            pending.pop_back();
            found = found || (node->title == "Held" && node->url == "https://held.example/");
            if (node->children) {
                for (const BookmarkNode& child : *node->children) {
                    pending.push_back(&child);
                }
            }
        }
    }
    EXPECT_TRUE(found);
    auto queue = AppGroupManager(container()).readJSON("write-queue.json");
    ASSERT_TRUE(queue);
    const json::array* results = jsonArray(*queue, "results");
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->size(), 1u) << serializeJson(*queue);
    EXPECT_EQ(jsonString(results->front().as_object(), "status"), "completed") << serializeJson(*queue);
    const json::array* requests = jsonArray(*queue, "requests");
    EXPECT_TRUE(requests != nullptr && requests->empty()) << serializeJson(*queue);
}

}  // namespace
}  // namespace quorvane
