// The real application's read loop over a bookmarks path that holds no
// readable file: what it logs, what it publishes, and that it reads the file
// once it is there.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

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
using quorvane::testing::TempDir;
using quorvane::testing::waitUntil;

// Each test starts the application over a bookmarks path inside a Safari directory that does not
// exist yet, then decides what stands at that path. It reads the outcome from the application's
// stderr log and from the cache the application publishes in the container.
class ReadLoopProcessTest : public ::testing::Test {
  protected:
    // Only the container is made here. The Safari directory is left out, so the missing-file test
    // needs nothing removed and the other tests build what they need at the path.
    void SetUp() override { std::filesystem::create_directories(container()); }

    std::filesystem::path container() const { return dir / "container"; }
    std::filesystem::path bookmarks() const { return dir / "Safari" / "Bookmarks.plist"; }
    // The log lines are expected to name the path in double quotes, so every expected message is
    // built around this form.
    std::string quotedPath() const { return "\"" + bookmarks().string() + "\""; }

    std::string log() const { return readWholeFile(dir / "container.app.stderr").value_or(""); }
    // Polls the whole log for up to 10 s and is true as soon as the text appears anywhere in it.
    bool waitForLog(std::string_view text) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, 10s);
    }
    // The application's log lines that hold `text`.
    std::vector<std::string> logLines(std::string_view text) const {
        std::vector<std::string> lines;
        std::istringstream all(log());
        for (std::string line; std::getline(all, line);) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::optional<json::object> cache() const {
        return AppGroupManager(container()).readJSON("bookmarks-cache.json");
    }
    // Gives nullopt both when no cache is readable and when it lacks the field. An EXPECT_NE
    // against "denied" therefore passes both before the first publish and for any other status.
    std::optional<std::string> cacheStatus() const {
        auto read = cache();
        return read ? jsonString(*read, "permissionStatus") : std::nullopt;
    }

    // Uses the same generator arguments each time, so every test writes the same library. The
    // parent directory is made first because a fresh test has no Safari directory.
    void writeBookmarks() const {
        std::filesystem::create_directories(bookmarks().parent_path());
        ASSERT_TRUE(writeFileAtomically(
            bookmarks(), PropertyListSerialization::write(tools::BookmarkFileGenerator(40, 7).generate())));
    }
    // Whether the cache holds the tree of the bookmarks file.
    bool cacheHoldsTheFile() const {
        // True only when the cache has a tree, says "granted", and that tree equals the JSON of
        // the file as read at this moment. A missing cache or a missing tree gives false, so the
        // caller keeps polling.
        auto read = cache();
        const json::array* tree = read ? jsonArray(*read, "tree") : nullptr;
        return tree != nullptr && jsonString(*read, "permissionStatus") == "granted" &&
               json::value(*tree) == BookmarkNode::toJson(PlistBridge(bookmarks()).readBookmarks());
    }

    TempDir dir;
};

TEST_F(ReadLoopProcessTest, ADirectoryAtTheBookmarksPathIsNoDenialAndTheFileIsReadOnceBack) {
    // The directory is given a child, so the path is a directory that is not empty. That is why it
    // is cleared with remove_all further down.
    std::filesystem::create_directories(bookmarks() / "child");
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(waitForLog("Read loop error: " + quotedPath() + " is a directory")) << log();
    // A few more passes: the loop goes on, and none of them is a denial.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log().find("TCC permission denied"), std::string::npos) << log();
    EXPECT_NE(cacheStatus(), "denied");
    // wait(0ms) returns no status while the process still runs, so a false here means the loop has
    // not ended the application.
    EXPECT_FALSE(app.wait(0ms)) << "still running";

    std::filesystem::remove_all(bookmarks());
    writeBookmarks();
    EXPECT_TRUE(waitUntil([&] { return cacheHoldsTheFile(); }, 10s)) << log();
    EXPECT_EQ(log().find("TCC permission denied"), std::string::npos) << log();
    EXPECT_EQ(app.terminate(), 0);
}

// The same fault seen on every pass over 10 s is logged only one to three times, and each time
// with the path and "is empty". A different fault is logged at once as one new line.
TEST_F(ReadLoopProcessTest, TenSecondsOfAnEmptyFileLogAFewLinesThatNameIt) {
    std::filesystem::create_directories(bookmarks().parent_path());
    ASSERT_TRUE(writeFileAtomically(bookmarks(), ""));
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(waitForLog("Read loop error: ")) << log();
    std::this_thread::sleep_for(10s);
    const auto lines = logLines("Read loop error: ");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 3u) << log();
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("Read loop error: " + quotedPath() + " is empty"), std::string::npos) << line;
    }

    // Another fault is told at once, naming the file and what is wrong.
    ASSERT_TRUE(writeFileAtomically(bookmarks(), "These are no bookmarks.\n"));
    EXPECT_TRUE(waitForLog("Read loop error: " + quotedPath() + " is not a property list")) << log();
    // Exactly one more error line: the new fault adds a line of its own, and the empty-file lines
    // stopped with the change.
    EXPECT_EQ(logLines("Read loop error: ").size(), lines.size() + 1) << log();
    EXPECT_EQ(log().find("couldn\u2019t be completed"), std::string::npos) << log();
    EXPECT_NE(cacheStatus(), "denied");

    writeBookmarks();
    EXPECT_TRUE(waitUntil([&] { return cacheHoldsTheFile(); }, 10s)) << log();
    EXPECT_EQ(app.terminate(), 0);
}

// A missing file is named once, however many passes look at it. Its arrival is logged once, and
// the missing-file line is not repeated afterwards.
TEST_F(ReadLoopProcessTest, AMissingFileNamesThePathItLookedAtOnce) {
    ApplicationProcess app(container(), bookmarks());
    const std::string missing = "Read loop: no bookmarks file at " + quotedPath();
    ASSERT_TRUE(waitForLog(missing)) << log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(logLines(missing).size(), 1u) << log();

    writeBookmarks();
    EXPECT_TRUE(waitForLog("Read loop: a bookmarks file is at " + quotedPath() + " now")) << log();
    EXPECT_TRUE(waitUntil([&] { return cacheHoldsTheFile(); }, 10s)) << log();
    EXPECT_EQ(logLines(missing).size(), 1u) << log();
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace quorvane
