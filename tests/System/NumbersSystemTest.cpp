// Numbers keep every bit through both real programs: each one reads and
// rewrites the shared files and messages, and a number that shifted in its
// last place on each parse would drift with every rewrite.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/NumberTable.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::ApplicationProcess;
using testing::ExtensionProcess;
using testing::numberBitsAfter;
using testing::numberBitsAfterEach;
using testing::numberTableBits;
using testing::numberTableJson;
using testing::numberTableLiterals;
using testing::TempDir;

// Wall-clock milliseconds since the epoch, used below as the cache file's timestamp and as a
// result's completedAt, so both read as just written.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own temporary directory with a container inside it; every extension and
// application process in these tests is pointed at that container.
class NumbersSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path container = dir / "container";

    // SIGPIPE is ignored so that writing to a child process whose input pipe has closed fails as a
    // write instead of killing the test binary.
    void SetUp() override {
        std::filesystem::create_directories(container);
        ::signal(SIGPIPE, SIG_IGN);
    }

    // One extension run that answers `messages` in turn.
    std::vector<std::string> exchange(const std::vector<std::string>& messages) {
        // A fresh extension process for each call. Each reply is read before the next message is
        // sent, so replies[i] answers messages[i].
        ExtensionProcess extension(container);
        std::vector<std::string> replies;
        for (const std::string& message : messages) {
            EXPECT_TRUE(extension.send(message));
            // A missing reply becomes "(no reply)", which keeps one entry per message and puts
            // that text in any failure message.
            replies.push_back(extension.reply().value_or("(no reply)"));
        }
        // Input is closed before wait, so the run ends at end of input and its exit status can be
        // checked.
        extension.closeInput();
        EXPECT_EQ(extension.wait(), 0);
        return replies;
    }
};

// The cache and the metadata file are seeded with the number table. One extension run then stores
// the numbers, reads them back, lists the tree, gets one node and attempts a refused metadata
// change, and every path must give back the bit patterns of numberTableBits.
TEST_F(NumbersSystemTest, StoredValuesCacheNodesAndRefusedMetadataChangesKeepEveryBit) {
    const auto expected = numberTableBits();
    const std::string table = numberTableJson();

    // A cache node per number, as the application caches a created bookmark.
    std::string tree = R"([{"id":"root____","type":"folder","title":"","children":[)";
    // Each literal becomes the dateAdded of a node, with ids n0, n1 and so on and a comma before
    // every node after the first. For example, i = 0 gives
    // {"id":"n0","type":"bookmark","title":"t","dateAdded":<first literal>}. Doubled braces are
    // literal braces in fmt.
    for (std::size_t i = 0; i < numberTableLiterals().size(); ++i) {
        tree += fmt::format(R"({}{{"id":"n{}","type":"bookmark","title":"t","dateAdded":{}}})",
                            i > 0 ? "," : "", i, numberTableLiterals()[i]);
    }
    tree += "]}]";
    dir.write("container/bookmarks-cache.json",
              fmt::format(R"({{"timestamp":{},"permissionStatus":"granted","tree":{}}})", nowMs(), tree));
    dir.write("container/storage_quorvane_metadata_folders.json", R"({"f":{"numbers":)" + table + "}}");

    const auto replies = exchange({
        R"({"action":"storageSet","items":{"numbers":)" + table + "}}",
        R"({"action":"storageGet","keys":"numbers"})",
        R"({"action":"getTree"})",
        R"({"action":"get","id":"n0"})",
        R"({"action":"metadataModify","filename":"storage_quorvane_metadata_folders.json",)"
        R"("operation":{"type":"renameFolder"}})",
    });
    // Stops before the replies are indexed if the run gave fewer than five.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(numberBitsAfter(dir.read("container/storage_numbers.json"), ""), expected)
        << dir.read("container/storage_numbers.json");
    EXPECT_EQ(numberBitsAfter(replies[1], R"("numbers":)"), expected) << replies[1];
    EXPECT_EQ(numberBitsAfterEach(replies[2], R"("dateAdded":)"), expected) << replies[2];
    // Node n0 carries the first literal, so only expected.front() is wanted.
    EXPECT_EQ(numberBitsAfterEach(replies[3], R"("dateAdded":)"),
              std::vector<std::uint64_t>{expected.front()})
        << replies[3];
    EXPECT_TRUE(replies[4].starts_with(R"({"error":"metadataModify: unknownOperation)")) << replies[4];
    // The refused operation still rewrote the file, with the numbers as they were.
    EXPECT_EQ(numberBitsAfter(dir.read("container/storage_quorvane_metadata_folders.json"), R"("numbers":)"),
              expected);
}

// The test answers in the application's place. It polls write-queue.json until the extension's
// request appears and checks the numbers in it, then writes a completed result under that
// request's id. The extension's reply must carry those numbers back.
TEST_F(NumbersSystemTest, AQueuedRequestCarriesItsNumbersThereAndItsResultBack) {
    const auto expected = numberTableBits();
    const std::string table = numberTableJson();
    // The test stands in for the application: it answers the request itself.
    ExtensionProcess extension(container);
    ASSERT_TRUE(extension.send(R"({"action":"create","title":"T","numbers":)" + table + "}"));
    const AppGroupManager appGroup{container};
    std::optional<std::string> id;
    std::string queued;
    // The file is polled every 10 ms for up to 4 s. The raw file is captured when the id is read,
    // so the bit check sees exactly that write.
    for (auto deadline = std::chrono::steady_clock::now() + 4s;
         !id && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        auto queue = appGroup.readJSON("write-queue.json");
        // A missing file, or a queue without requests, leaves requests null, and polling goes on.
        const json::array* requests = queue ? jsonObjectArray(*queue, "requests") : nullptr;
        if (requests != nullptr && !requests->empty()) {
            id = jsonString(requests->front().as_object(), "id");
            queued = dir.read("container/write-queue.json");
        }
    }
    ASSERT_TRUE(id);
    EXPECT_EQ(numberBitsAfter(queued, R"("numbers":)"), expected) << queued;
    // The root returned by the lambda becomes the queue. Here results is replaced by one entry,
    // matched to the request by its id.
    ASSERT_TRUE(appGroup.updateWriteQueue([&](json::object root) {
        root["results"] = json::array{json::object{{"id", *id},
                                                   {"status", "completed"},
                                                   {"result", *parseJson(R"({"numbers":)" + table + "}")},
                                                   {"completedAt", nowMs()}}};
        return root;
    }));
    const auto reply = extension.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(numberBitsAfter(*reply, R"("numbers":)"), expected) << *reply;
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
}

// The real application runs over a generated binary plist, with the queue seeded with a recent
// completed result. After the extension's create has been carried out, the queue must have no
// requests left and the old result's numbers must be unchanged bit for bit.
TEST_F(NumbersSystemTest, TheApplicationsRewritesOfTheQueueKeepEveryBit) {
    const std::filesystem::path bookmarks = dir / "Bookmarks.plist";
    ASSERT_TRUE(writeFileAtomically(
        bookmarks, BinaryPropertyList::write(tools::BookmarkFileGenerator(20, 3).generate())));
    const auto expected = numberTableBits();
    const std::string table = numberTableJson();
    // A recent result of an earlier pass, which every rewrite keeps for a while.
    dir.write("container/write-queue.json",
              fmt::format(R"({{"requests":[],"results":[{{"id":"req_1_1000","status":"completed",)"
                          R"("result":{{"numbers":{}}},"completedAt":{}}}]}})",
                          table, nowMs()));
    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    // The extension appends to the queue; the application carries the request
    // out and rewrites the queue with its result.
    const auto replies =
        exchange({R"({"action":"create","title":"T","url":"https://t.example/","parentId":"BookmarksBar"})"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find(R"("title":"T")"), std::string::npos) << replies[0];
    const std::string queue = dir.read("container/write-queue.json");
    // An empty requests list shows that the application took the create off the queue and rewrote
    // the file.
    EXPECT_EQ(queue.find(R"("requests":[])") != std::string::npos, true) << queue;
    EXPECT_EQ(numberBitsAfter(queue, R"("numbers":)"), expected) << queue;
}

}  // namespace
}  // namespace quorvane
