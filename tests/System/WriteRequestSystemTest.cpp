// Bookmark writes end to end: the real extension queues each request, the
// real application carries it out on a generated bookmarks file and replies
// through the shared container.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/LongTexts.hpp"
#include "Support/TempDir.hpp"
#include "Sync/BookmarkSyncEngine.hpp"
#include "Sync/BookmarkTreeBuilders.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::ApplicationProcess;
using testing::ExtensionProcess;
using testing::findNode;
using testing::TempDir;

using Forest = std::vector<BookmarkNode>;

// Counts each node and, recursively, all of its descendants. For example, a forest of one folder
// holding two bookmarks counts 3.
std::size_t countNodes(const Forest& nodes) {
    std::size_t count = 0;
    for (const BookmarkNode& node : nodes) {
        count += 1 + (node.children ? countNodes(*node.children) : 0);
    }
    return count;
}

// Bookmarks anywhere below the folder that the file names by a UUID of their
// own (the reader makes up ids for items without one, and those cannot be
// written to).
void collectBookmarkIds(const BookmarkNode& folder, std::vector<std::string>& ids) {
    // The folder passed in must have children, because they are dereferenced unconditionally. The
    // recursion itself only goes into nodes whose children are set. Folders are walked but never
    // collected, and bookmarks whose ids start with "gen-" are skipped.
    for (const BookmarkNode& node : *folder.children) {
        if (node.type == "bookmark" && !node.id.starts_with("gen-")) {
            ids.push_back(node.id);
        } else if (node.children) {
            collectBookmarkIds(node, ids);
        }
    }
}
// The ids come out depth-first, in the order the file lists them. Callers take the first or last
// bookmark by that order.
std::vector<std::string> bookmarkIds(const BookmarkNode& folder) {
    std::vector<std::string> ids;
    collectBookmarkIds(folder, ids);
    return ids;
}

// Unparsable text or a value that is not an object gives an empty object. A failed reply then
// fails on the field a test looks up, rather than stopping the test.
json::object parsedObject(std::string_view text) {
    auto value = parseJson(text);
    return value && value->is_object() ? value->get_object() : json::object{};
}

// Each test gets a container and a binary bookmarks file of its own, generated anew in SetUp. The
// helpers read the file and the published cache from disk every time they are called, so each
// check sees the current state.
class WriteSystemTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Members are initialised in declaration order, so dir must come before these paths. appGroup
    // must come after container, which it is built from.
    std::filesystem::path container = dir / "container";
    std::filesystem::path bookmarks = dir / "Bookmarks.plist";
    AppGroupManager appGroup{container};

    void SetUp() override {
        std::filesystem::create_directories(container);
        ASSERT_TRUE(writeFileAtomically(
            bookmarks, BinaryPropertyList::write(tools::BookmarkFileGenerator(150, 5).generate())));
    }

    // Reads the file again on every call. Snapshots taken before a write keep the old tree, and
    // calls made after it see the new one.
    Forest tree() const { return PlistBridge(bookmarks).readBookmarks(); }
    // The node as the file holds it now.
    std::optional<BookmarkNode> nodeInFile(std::string_view id) const {
        // The found node is copied out because the forest it points into is local to this call.
        const Forest forest = tree();
        const BookmarkNode* node = findNode(forest, id);
        return node != nullptr ? std::optional<BookmarkNode>(*node) : std::nullopt;
    }

    // A top-level folder of the file, by title.
    BookmarkNode topFolder(std::string_view title) const {
        const Forest forest = tree();
        // The top-level folders are the children of the first root. at(0) throws if the file has
        // no root at all.
        for (const BookmarkNode& node : *forest.at(0).children) {
            if (node.title == title) {
                return node;
            }
        }
        // Records a failure but lets the test go on with an empty node, so later checks report
        // what went wrong as well.
        ADD_FAILURE() << "no top-level folder " << title;
        return {};
    }

    // Each message of one extension run, answered in turn.
    std::string call(std::string_view message, std::chrono::milliseconds timeout = 10s) {
        ExtensionProcess extension(container);
        EXPECT_TRUE(extension.send(message));
        auto reply = extension.reply(timeout);
        extension.closeInput();
        EXPECT_EQ(extension.wait(), 0);
        return reply.value_or("(no reply)");
    }
    json::object callObject(std::string_view message) { return parsedObject(call(message)); }

    // -1 when the change events cannot be read, which the caller's check of a positive offset
    // rejects.
    std::int64_t latestOffset() const {
        auto read = appGroup.readChangeEvents(0);
        return read ? read->latestOffset : -1;
    }

    // Waits until the published cache satisfies `done`.
    bool waitForCache(const std::function<bool(const json::array& tree)>& done) const {
        // Polls the published cache every 20 ms for at most 10 s. It is true as soon as done
        // accepts a tree, and false if no tree is accepted in time or the cache never has a tree.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            auto cache = appGroup.readJSON(kBookmarksCacheFile);
            const json::array* cached = cache ? jsonArray(*cache, "tree") : nullptr;
            if (cached != nullptr && done(*cached)) {
                return true;
            }
        }
        return false;
    }
    // Rebuilds a forest from the cached JSON, skipping nodes that fromJson rejects, and waits
    // until the id is found. With present false it waits instead until the id is gone.
    bool cacheHas(std::string_view id, bool present = true) const {
        return waitForCache([&](const json::array& cached) {
            Forest forest;
            for (const json::value& node : cached) {
                if (auto parsed = BookmarkNode::fromJson(node)) {
                    forest.push_back(*parsed);
                }
            }
            return (findNode(forest, id) != nullptr) == present;
        });
    }
};

// Goes through every write action in turn against one running application. Each step checks the
// reply text and the file as it reads afterwards, so each action starts from what the previous one
// left.
TEST_F(WriteSystemTest, EachWriteActionChangesTheFileAndRepliesWithItsResult) {
    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    const BookmarkNode bar = topFolder("BookmarksBar");
    const BookmarkNode menu = topFolder("BookmarksMenu");

    // create
    json::object created = callObject(
        R"({"action":"create","title":"Created","url":"https://created.example/","parentId":"BookmarksBar"})");
    const std::string id = jsonString(created, "id").value_or("");
    // The id has 36 characters, the length of a UUID in text form. The assertion fails with the
    // whole reply when it is missing.
    ASSERT_EQ(id.size(), 36u) << serializeJson(created);
    EXPECT_TRUE(jsonNumber(created, "dateAdded"));
    // dateAdded is only checked for presence and then removed, because its value differs on every
    // run. What remains can be compared as exact text.
    created.erase("dateAdded");
    EXPECT_EQ(
        serializeJson(created),
        R"({"id":")" + id +
            R"(","type":"bookmark","title":"Created","url":"https://created.example/","parentId":"BookmarksBar"})");
    {
        const auto node = nodeInFile(id);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->parentId, bar.id);
        // The new bookmark's index equals the bar's child count from before the create, so it was
        // appended last.
        EXPECT_EQ(node->index, static_cast<std::int64_t>(bar.children->size()));
    }

    // update
    EXPECT_EQ(
        call(R"({"action":"update","id":")" + id +
             R"(","newTitle":"Renamed","newUrl":"https://renamed.example/"})"),
        R"({"id":")" + id + R"(","type":"bookmark","title":"Renamed","url":"https://renamed.example/"})");
    EXPECT_EQ(nodeInFile(id)->title, "Renamed");
    EXPECT_EQ(nodeInFile(id)->url, "https://renamed.example/");

    // move
    EXPECT_EQ(
        call(R"({"action":"move","id":")" + id + R"(","toParentTitle":"BookmarksMenu","index":0})"),
        R"({"id":")" + id +
            R"(","type":"bookmark","title":"Renamed","url":"https://renamed.example/","parentId":"BookmarksMenu"})");
    EXPECT_EQ(nodeInFile(id)->parentId, menu.id);
    EXPECT_EQ(nodeInFile(id)->index, 0);

    // remove, and a remove of what is no longer there
    EXPECT_EQ(call(R"({"action":"remove","id":")" + id + R"("})"), R"({"success":true})");
    EXPECT_FALSE(nodeInFile(id));
    EXPECT_EQ(
        call(R"({"action":"remove","id":")" + id + R"("})"),
        R"json({"error":"The operation couldn’t be completed. (Quorvane.BookmarkBridgeError error 4.)"})json");

    // removeTree: a folder of the menu with everything in it
    const BookmarkNode* subtree = nullptr;
    // The first folder of the menu that holds something. menu is a local copy, so the pointer into
    // its children stays valid after the file changes.
    for (const BookmarkNode& node : *menu.children) {
        if (node.type == "folder" && node.children && !node.children->empty()) {
            subtree = &node;
            break;
        }
    }
    ASSERT_NE(subtree, nullptr);
    const std::size_t before = countNodes(tree());
    EXPECT_EQ(call(R"({"action":"removeTree","id":")" + subtree->id + R"("})"), R"({"success":true})");
    EXPECT_FALSE(nodeInFile(subtree->id));
    // The removal took the folder together with everything below it. For example, a folder holding
    // four bookmarks lowers the count by 5.
    EXPECT_EQ(countNodes(tree()), before - countNodes({*subtree}));

    // createBatch
    const json::object batch =
        callObject(R"({"action":"createBatch","items":[{"title":"F1","parentId":"BookmarksBar"},)"
                   R"({"title":"L1","url":"https://l1.example/","parentTitle":"BookmarksMenu"}]})");
    // An item without a url is created as a folder, and its reply carries an empty children array.
    // parentId and parentTitle both place an item.
    const json::array* results = jsonArray(batch, "results");
    ASSERT_TRUE(results && results->size() == 2u) << serializeJson(batch);
    const std::string folderId = jsonString(results->at(0).as_object(), "id").value_or("");
    const std::string leafId = jsonString(results->at(1).as_object(), "id").value_or("");
    EXPECT_EQ(jsonArray(results->at(0).as_object(), "children")->size(), 0u);
    EXPECT_EQ(nodeInFile(folderId)->parentId, bar.id);
    EXPECT_EQ(nodeInFile(leafId)->parentId, menu.id);
    EXPECT_EQ(nodeInFile(leafId)->url, "https://l1.example/");

    // moveBatch
    EXPECT_EQ(
        call(R"({"action":"moveBatch","items":[{"id":")" + folderId +
             R"(","toParentTitle":"BookmarksMenu","index":0},{"id":")" + leafId +
             R"(","toParentTitle":"BookmarksMenu","index":1}]})"),
        R"({"results":[{"id":")" + folderId +
            R"(","type":"folder","title":"F1","parentId":"BookmarksMenu"},{"id":")" + leafId +
            R"(","type":"bookmark","title":"L1","url":"https://l1.example/","parentId":"BookmarksMenu"}]})");
    // Both items land in the menu at the indexes asked for, the folder first.
    EXPECT_EQ(nodeInFile(folderId)->index, 0);
    EXPECT_EQ(nodeInFile(leafId)->index, 1);

    // removeBatch
    EXPECT_EQ(
        call(R"({"action":"removeBatch","items":[{"id":")" + folderId + R"("},{"id":")" + leafId + R"("}]})"),
        R"({"success":true})");
    EXPECT_FALSE(nodeInFile(folderId));
    EXPECT_FALSE(nodeInFile(leafId));

    // Nothing is left waiting in the queue.
    auto queue = appGroup.readJSON(kWriteQueueFile);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(jsonArray(*queue, "requests")->empty());
    EXPECT_EQ(app.terminate(), 0);
}

// The application's own creates, updates, moves and removes appear in the change feed neither as
// the written items nor as the removed one. An edit written straight into the file by another
// process appears exactly once, as an update with the new title.
TEST_F(WriteSystemTest, OwnWritesAreNoChangeEventsWhileAnotherProcessEditIsOne) {
    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    const std::int64_t start = latestOffset();
    // Once ready, the application has published events, so the offset is positive. It is the value
    // the first feed reply must echo.
    ASSERT_GT(start, 0);
    EXPECT_EQ(call(R"({"action":"waitForChanges","lastOffset":0})"),
              R"({"noChange":true,"offset":)" + std::to_string(start) + R"(,"hostRunning":true})");

    const std::string id =
        jsonString(callObject(R"({"action":"create","title":"Own","parentId":"BookmarksBar"})"), "id")
            .value_or("");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(call(R"({"action":"update","id":")" + id + R"(","newTitle":"Own renamed"})").find("error"),
              std::string::npos);
    EXPECT_EQ(call(R"({"action":"move","id":")" + id + R"(","toParentTitle":"BookmarksMenu","index":0})")
                  .find("error"),
              std::string::npos);
    // Waits until the cache shows the created bookmark before the next write, so that write starts
    // from a published state.
    ASSERT_TRUE(cacheHas(id));
    const std::string removed = bookmarkIds(topFolder("BookmarksBar")).at(0);
    EXPECT_EQ(call(R"({"action":"remove","id":")" + removed + R"("})"), R"({"success":true})");
    ASSERT_TRUE(cacheHas(removed, false));

    // Another process renames a bookmark that none of the requests touched.
    std::vector<std::string> untouched = bookmarkIds(topFolder("BookmarksMenu"));
    // The created bookmark was moved into the menu, so it is taken out of the candidates. The edit
    // must touch an item that no request wrote.
    std::erase(untouched, id);
    ASSERT_FALSE(untouched.empty());
    const std::string edited = untouched.back();
    // Changes the file directly through PlistBridge and writes it atomically, as another program
    // would, without any request to the application.
    PlistDictionary root = PlistBridge(bookmarks).loadPlistDictionary();
    PlistBridge::updateItem(edited, root, [](PlistDictionary& item) {
        PlistBridge::applyUpdate(item, std::string("Renamed elsewhere"), std::nullopt);
    });
    ASSERT_TRUE(writeFileAtomically(bookmarks, BinaryPropertyList::write(PlistValue(std::move(root)))));

    // Moving and removing shift the positions of siblings, which are changes
    // of their own; the items the requests wrote never appear.
    std::vector<json::object> events;
    std::int64_t offset = start;
    // At most three feed calls, each starting from the offset of the previous reply. The loop
    // stops early once the last event gathered is the outside edit.
    for (int i = 0; i < 3; ++i) {
        const json::object reply =
            parsedObject(call(fmt::format(R"({{"action":"waitForChanges","lastOffset":{}}})", offset)));
        if (const json::array* changes = jsonArray(reply, "changes")) {
            for (const json::value& change : *changes) {
                events.push_back(change.as_object());
            }
        }
        offset = jsonInt(reply, "offset").value_or(offset);
        if (!events.empty() && jsonString(events.back(), "id") == edited) {
            break;
        }
    }
    std::vector<std::string> editedEvents;
    for (const json::object& event : events) {
        const std::string eventId = jsonString(event, "id").value_or("");
        EXPECT_NE(eventId, id) << serializeJson(event);
        EXPECT_NE(eventId, removed) << serializeJson(event);
        if (eventId == edited) {
            editedEvents.push_back(jsonString(event, "type").value_or("") + " " +
                                   jsonString(event, "title").value_or(""));
        }
    }
    // Exactly one event names the edited bookmark: its update with the new title. Sibling position
    // changes may appear under other ids.
    EXPECT_EQ(editedEvents, std::vector<std::string>{"updated Renamed elsewhere"});
    EXPECT_EQ(app.terminate(), 0);
}

TEST_F(WriteSystemTest, WithTheApplicationStoppedWritesAreUnansweredAndTheFeedSaysSo) {
    {
        ApplicationProcess app(container, bookmarks);
        ASSERT_TRUE(app.waitUntilReady());
        // The feed reports hostRunning as true while the application runs.
        EXPECT_EQ(parsedObject(call(R"({"action":"waitForChanges","lastOffset":0})"))["hostRunning"], true);
        EXPECT_EQ(app.terminate(), 0);
        // After the application ends it no longer holds its lock, so the extension below sees no
        // running host.
        EXPECT_FALSE(app.holdsLock());
    }
    const auto fileBefore = dir.read("Bookmarks.plist");
    ExtensionProcess extension(container);
    const auto sent = std::chrono::steady_clock::now();
    // Replies come in the order of the requests: the feed's first.
    ASSERT_TRUE(extension.send(R"({"action":"waitForChanges","lastOffset":3})"));
    ASSERT_TRUE(extension.send(R"({"action":"create","title":"Nobody","parentId":"BookmarksBar"})"));
    // With no host, the feed answers within 2 s and carries no offset.
    EXPECT_EQ(extension.reply(), R"({"noChange":true,"hostRunning":false})");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    // The create is answered only after a wait of about 5 s, measured between 4.9 s and 8 s since
    // sending, and then with host_app_not_running.
    EXPECT_EQ(extension.reply(), R"({"error":"host_app_not_running"})");
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
    // The request waits in the queue for the next launch.
    EXPECT_EQ(jsonArray(*appGroup.readJSON(kWriteQueueFile), "requests")->size(), 1u);
    EXPECT_EQ(dir.read("Bookmarks.plist"), fileBefore);
}

// Searches every level of the forest for an item with exactly that title.
bool holdsTitle(const Forest& nodes, std::string_view title) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const BookmarkNode& node) {
        return node.title == title || (node.children && holdsTitle(*node.children, title));
    });
}

// Where the group container is unusable (a file stands where it belongs),
// each deliverable falls back to a directory of its own in the home that the
// password database gives (here the test's). A create that the extension
// queued in its fallback is answered as not carried out, and it never is:
// not by the application running then on its own container, nor by a later
// launch that falls back too and carries out what waits in its own fallback.
TEST_F(WriteSystemTest, AWriteQueuedInTheExtensionsFallbackIsNeverCarriedOut) {
    // A plain file stands at the path given as the container. The extension cannot use it as a
    // directory and falls back to its own directory in the home.
    dir.write("unusable", "a file where the group container belongs");
    const std::filesystem::path unusable = dir / "unusable";
    const std::filesystem::path home = dir / "password-home";
    const std::filesystem::path applicationFallback = home / "Library/Application Support/Quorvane/shared";
    const std::filesystem::path extensionFallback =
        home / "Library/Application Support/Quorvane Extension/shared";
    // The environment gives both processes the test's password-home directory, so the fallback
    // paths above are where they write.
    const std::vector<std::string> withHome = testing::passwordHomeEnvironment(home);

    {
        // This application runs on the real container, not on the extension's fallback.
        ApplicationProcess app(container, bookmarks, {}, std::nullopt, "", withHome);
        ASSERT_TRUE(app.waitUntilReady());
        ExtensionProcess extension(unusable, tools::firefoxCallerArguments(), withHome);
        ASSERT_TRUE(
            extension.send(R"({"action":"create","title":"Never carried out","parentId":"BookmarksBar"})"));
        // The reply says no host runs, even though this application runs, because it does not
        // watch the extension's fallback.
        EXPECT_EQ(extension.reply(), R"({"error":"host_app_not_running"})");
        extension.closeInput();
        EXPECT_EQ(extension.wait(), 0);
        EXPECT_FALSE(holdsTitle(tree(), "Never carried out"));
        EXPECT_EQ(app.terminate(), 0);
    }
    // The request waits in the extension's own fallback.
    const AppGroupManager extensionGateway{extensionFallback};
    const auto queued = extensionGateway.readJSON(kWriteQueueFile);
    const json::array* requests = queued ? jsonArray(*queued, "requests") : nullptr;
    // The create that was refused stays queued in the extension's fallback.
    EXPECT_TRUE(requests != nullptr && requests->size() == 1u);

    // What the later launch finds queued in its own fallback it carries out.
    const AppGroupManager applicationGateway{applicationFallback};
    std::filesystem::create_directories(applicationFallback);
    // The queued request is stamped with the current time in milliseconds since the epoch.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The request is put directly into the application's fallback queue, where a launch over the
    // unusable path will look.
    ASSERT_TRUE(applicationGateway.enqueueWriteRequest(
        json::object{{"id", "queued-for-the-application"},
                     {"action", "create"},
                     {"params", json::object{{"title", "Carried out"}, {"parentId", "BookmarksBar"}}},
                     {"status", "pending"},
                     {"createdAt", now}}));
    {
        // Given the unusable path, this launch falls back to the application's own directory in
        // the home.
        ApplicationProcess app(unusable, bookmarks, {}, std::nullopt, "", withHome);
        // Its first change events are published once it listens for write requests.
        ASSERT_TRUE(testing::waitUntil(
            [&] {
                // The launch is taken as listening once its change log exists in the fallback and
                // it holds the host lock there.
                return std::filesystem::exists(applicationFallback / "bookmark-changes.json") &&
                       SafariWebExtensionHandler::probeHostLock(applicationFallback);
            },
            20s));
        // A notification in the fallback's notification directory wakes the application to read
        // its queue.
        InotifyNotificationCenter center(
            InotifyNotificationCenter::directoryInContainer(applicationFallback));
        ASSERT_TRUE(center.post(kWriteRequestNotification));
        EXPECT_TRUE(testing::waitUntil(
            [&] { return applicationGateway.readWriteResult("queued-for-the-application").has_value(); },
            10s));
        EXPECT_EQ(app.terminate(), 0);
    }
    EXPECT_TRUE(holdsTitle(tree(), "Carried out"));
    EXPECT_FALSE(holdsTitle(tree(), "Never carried out"));
    // The extension's fallback queue is exactly as it was, so its create was never taken from
    // there.
    if (queued) {
        EXPECT_EQ(extensionGateway.readJSON(kWriteQueueFile), queued);
    }
}

// Eight extensions each queue two creates and one remove before any reply is read. Each must get
// exactly three replies, every create title must occur once, and the file must change by exactly
// those writes.
TEST_F(WriteSystemTest, ManyExtensionsWritingAtOnceGetOneReplyEachAndTheFileEndsExact) {
    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    const Forest original = tree();
    const BookmarkNode bar = topFolder("BookmarksBar");
    // Bookmarks of the menu, each removed by one extension.
    const std::vector<std::string> doomed = bookmarkIds(topFolder("BookmarksMenu"));
    // Every write rewrites Safari's file with its backup, journal and syncs,
    // and a reply waits 5 s: under the sanitizers 24 writes fit in that time
    // on a busy machine, 40 did not always.
    constexpr int kProcesses = 8;
    constexpr int kCreatesEach = 2;
    // Each process removes a different menu bookmark, so the menu must hold at least one per
    // process.
    ASSERT_GE(doomed.size(), static_cast<std::size_t>(kProcesses));

    // All the processes are started before any of them sends, so their requests arrive together.
    std::vector<std::unique_ptr<ExtensionProcess>> extensions;
    for (int p = 0; p < kProcesses; ++p) {
        extensions.push_back(std::make_unique<ExtensionProcess>(container));
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int c = 0; c < kCreatesEach; ++c) {
            ASSERT_TRUE(extensions[p]->send(fmt::format(
                R"({{"action":"create","title":"p{}-c{}","url":"https://p{}.example/{}","parentId":"BookmarksBar"}})",
                p, c, p, c)));
        }
        ASSERT_TRUE(extensions[p]->send(R"({"action":"remove","id":")" + doomed[p] + R"("})"));
        // Closing input after the three sends lets each extension end once it has answered them.
        extensions[p]->closeInput();
    }
    std::map<std::string, std::string> createdIds;  // title -> id
    int successes = 0;
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<std::string> replies;
        // Replies are read until one does not come within 30 s, which happens once the extension
        // has ended.
        while (auto reply = extensions[p]->reply(30s)) {
            replies.push_back(*reply);
        }
        EXPECT_EQ(extensions[p]->wait(), 0);
        ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCreatesEach + 1)) << "process " << p;
        for (const std::string& reply : replies) {
            const json::object object = parsedObject(reply);
            // A reply with a title is a create. A title that was already seen makes emplace return
            // false, which shows up as a duplicate.
            if (auto title = jsonString(object, "title")) {
                EXPECT_TRUE(createdIds.emplace(*title, jsonString(object, "id").value_or("")).second)
                    << reply;
            } else {
                EXPECT_EQ(reply, R"({"success":true})");
                ++successes;
            }
        }
    }
    // 8 processes times 2 creates gives 16 distinct titles and 8 successful removes.
    EXPECT_EQ(createdIds.size(), static_cast<std::size_t>(kProcesses * kCreatesEach));
    EXPECT_EQ(successes, kProcesses);

    // The bar holds its old items followed by each new one exactly once; the
    // menu lost exactly the removed bookmarks; nothing else changed.
    const Forest after = tree();
    const BookmarkNode* barAfter = findNode(after, bar.id);
    ASSERT_NE(barAfter, nullptr);
    ASSERT_EQ(barAfter->children->size(), bar.children->size() + createdIds.size());
    std::map<std::string, std::string> appended;
    // The new items follow the old ones. Their titles and ids taken from the tail of the bar must
    // match the create replies exactly.
    for (std::size_t i = bar.children->size(); i < barAfter->children->size(); ++i) {
        const BookmarkNode& node = (*barAfter->children)[i];
        appended.emplace(node.title, node.id);
    }
    EXPECT_EQ(appended, createdIds);
    for (const std::string& id : doomed) {
        // Only the first kProcesses ids were sent for removal. Any later ones in the menu must
        // still be in the file.
        const bool removedHere =
            std::find(doomed.begin(), doomed.begin() + kProcesses, id) != doomed.begin() + kProcesses;
        EXPECT_EQ(findNode(after, id) == nullptr, removedHere) << id;
    }
    // For example, an original of N nodes gives N + 16 − 8 after the writes.
    EXPECT_EQ(countNodes(after), countNodes(original) + createdIds.size() - kProcesses);
    auto queue = appGroup.readJSON(kWriteQueueFile);
    ASSERT_TRUE(queue);
    EXPECT_TRUE(jsonArray(*queue, "requests")->empty());
    EXPECT_EQ(app.terminate(), 0);
}

// A clock that was set back has left 30 backups dated a year ahead, named as
// the application names its own; large ones (sparse, they take no disk)
// bring all backups over 1 GiB. A create still leaves the backup of the
// file as it was before it; of those dated ahead, only the earliest goes.
TEST_F(WriteSystemTest, ACreateLeavesItsOwnBackupBesideThirtyDatedAYearAhead) {
    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    const std::filesystem::path backups = container / PlistBackupManager::kDirectoryName;
    const struct {
        std::uint64_t size;
        std::size_t aheadKept;
    } cases[] = {{40 << 20, 29}, {1 << 20, 30}};
    for (const auto& c : cases) {
        // Each case starts from an empty backup directory, so only its own 30 files and the
        // create's backup are in it.
        std::filesystem::remove_all(backups);
        std::filesystem::create_directory(backups);
        std::vector<std::filesystem::path> ahead;  // latest first
        for (int i = 0; i < 30; ++i) {
            const auto dated =
                std::chrono::system_clock::now() + std::chrono::hours(24 * 365) - std::chrono::minutes(i);
            const std::time_t seconds = std::chrono::system_clock::to_time_t(dated);
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            char time[32];
            std::strftime(time, sizeof time, "%Y-%m-%dT%H-%M-%SZ", &utc);
            const std::string name = std::string("Bookmarks-") + time + "-" +
                                     PlistBackupManager::shortContentHash(std::to_string(i)) + ".plist";
            dir.write("container/" + std::string(PlistBackupManager::kDirectoryName) + "/" + name,
                      std::to_string(i));
            ahead.push_back(backups / name);
            // truncate grows the small file to the case's size without writing data.
            ASSERT_EQ(::truncate(ahead.back().c_str(), static_cast<off_t>(c.size)), 0);
            // The access time is left as it is, and the modification time is set to the date in
            // the file's name.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, ahead.back().c_str(), times, 0), 0);
        }
        const std::string before = dir.read("Bookmarks.plist");
        const json::object created =
            callObject(R"({"action":"create","title":"After a clock went back","parentId":"BookmarksBar"})");
        ASSERT_TRUE(jsonString(created, "id")) << serializeJson(created);

        std::vector<std::string> own;
        for (const auto& entry : std::filesystem::directory_iterator(backups)) {
            // Every entry that is not one of the 30 dated files counts as the create's own backup.
            if (std::find(ahead.begin(), ahead.end(), entry.path()) == ahead.end()) {
                own.push_back(entry.path().filename().string());
            }
        }
        ASSERT_EQ(own.size(), 1u) << c.size;
        // The create's backup holds the file exactly as it was read before the create.
        EXPECT_EQ(dir.read("container/" + std::string(PlistBackupManager::kDirectoryName) + "/" + own[0]),
                  before)
            << c.size;
        for (std::size_t i = 0; i < ahead.size(); ++i) {
            // With the list ordered latest first, the files at indexes up to aheadKept stay. In
            // the large case only index 29, the earliest, is gone.
            EXPECT_EQ(std::filesystem::exists(ahead[i]), i < c.aheadKept)
                << c.size << ": " << ahead[i].filename();
        }
    }
    EXPECT_EQ(app.terminate(), 0);
}

// XML bookmarks files whose items carry dates from the year 1 to 9999 and a
// second either side of what 32-bit seconds since 2001 reach (written by
// plistlib), or dates written with character references. A create writes each
// back in the binary form with every date as plistlib read it: plistlib reads
// the same values from both files, and the binary form it wrote of the
// original holds the same tree.
TEST_F(WriteSystemTest, ACreateOnAnXmlFileKeepsEveryDateToTheSecond) {
    const std::filesystem::path fixtures = testing::fixturesDirectory() / "plist";
    const struct {
        std::string_view xml;
        std::string_view binary;
    } cases[] = {
        {"far-dates.plistlib.xml", "far-dates.plistlib.bplist"},
        {"date-references.xml", "date-references.plistlib.bplist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const std::filesystem::path original = fixtures / c.xml;
        // Each case replaces the bookmarks file with the XML fixture, and a fresh application
        // reads it.
        std::filesystem::copy_file(original, bookmarks, std::filesystem::copy_options::overwrite_existing);
        // The change log the last case's application left would count this
        // one ready as soon as it holds the lock, before its first pass.
        std::filesystem::remove(container / "bookmark-changes.json");
        ApplicationProcess app(container, bookmarks);
        ASSERT_TRUE(app.waitUntilReady());
        const json::object created = callObject(
            R"({"action":"create","title":"Beside far dates","url":"https://created.example/","parentId":"BAR"})");
        const std::string id = jsonString(created, "id").value_or("");
        ASSERT_FALSE(id.empty()) << serializeJson(created);
        // The application is ended before the file is read, so the file checked is its final
        // write.
        EXPECT_EQ(app.terminate(), 0);

        const std::string written = dir.read("Bookmarks.plist");
        // The file was written back in binary form.
        ASSERT_TRUE(BinaryPropertyList::hasBinaryHeader(written));
        PlistValue tree = BinaryPropertyList::read(written);
        // The first child of the root's Children holds the folder the create went into, by this
        // path through the fixture's tree.
        PlistArray* bar =
            tree.dictionary()->find("Children")->array()->front().dictionary()->find("Children")->array();
        ASSERT_EQ(bar->back().dictionary()->find("WebBookmarkUUID")->string(), id);
        // Without the created item, the rest of the tree must equal the binary form plistlib wrote
        // of the same fixture.
        bar->pop_back();
        EXPECT_EQ(tree, BinaryPropertyList::read(readWholeFile(fixtures / c.binary).value_or("")));

        const std::filesystem::path compare =
            std::filesystem::path(QUORVANE_SOURCE_DIR) / "tools/plist_compare.py";
        // The script reads both files with plistlib and exits 0 when they hold the same values,
        // leaving out the created item.
        EXPECT_EQ(
            runProgram({"python3", compare.string(), "--without", id, original.string(), bookmarks.string()},
                       30s),
            0)
            << "plistlib read other values from the written file";
    }
}

// An extension queues a create while the application starts, its queue's
// temporary file made and its rename held: the start-up's removal of what
// killed writes left keeps that file and removes a killed write's leftover
// beside it, and the create is queued and done.
TEST_F(WriteSystemTest, AQueueWriteUnderWayWhileTheApplicationStartsIsKept) {
    const std::filesystem::path hold = dir / "hold";
    std::filesystem::create_directories(hold);
    // The hold is armed before the extension starts, so its first rename onto the queue file
    // stops.
    ASSERT_TRUE(writeFileAtomically(hold / "armed", ""));
    // This name has the form of a temporary file that a killed write leaves behind, and the
    // start-up is expected to remove it.
    const std::filesystem::path killed = container / ".qv-tmp-bookmarks-cache.json-Xy12Zw";
    ASSERT_TRUE(writeFileAtomically(killed, "left by a killed write"));
    // Counts the queue's temporary files in the container: one while the held write is under way,
    // and none once it is renamed.
    auto queueTemporaries = [&] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(container)) {
            count += entry.path().filename().string().starts_with(".qv-tmp-write-queue.json-") ? 1 : 0;
        }
        return count;
    };

    std::vector<std::string> environment = testing::preloadEnvironment("hold-rename.so");
    environment.push_back("QUORVANE_TEST_HOLD_RENAME_TO=" + (container / kWriteQueueFile).string());
    environment.push_back("QUORVANE_TEST_HOLD_DIR=" + hold.string());
    ExtensionProcess extension(container, tools::firefoxCallerArguments(), environment);
    ASSERT_TRUE(extension.send(
        R"({"action":"create","title":"Queued at start-up","url":"https://starting.example/","parentId":"BookmarksBar"})"));
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(hold / "held"); }, 10s));
    // The extension has made exactly one queue temporary and stopped before renaming it.
    ASSERT_EQ(queueTemporaries(), 1u);

    ApplicationProcess app(container, bookmarks);
    // The start-up's clean-up has run once the killed write's leftover is gone.
    ASSERT_TRUE(testing::waitUntil([&] { return !std::filesystem::exists(killed); }, 20s))
        << "the start-up removed no leftover";
    EXPECT_EQ(queueTemporaries(), 1u) << "the start-up removed the queue's write under way";
    ASSERT_TRUE(app.waitUntilReady());
    // The rename goes on only after the application is ready, so the queued create is read by the
    // running application.
    ASSERT_TRUE(writeFileAtomically(hold / "release", ""));

    const json::object reply = parsedObject(extension.reply().value_or(""));
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
    const std::string id = jsonString(reply, "id").value_or("");
    ASSERT_FALSE(id.empty()) << serializeJson(reply);
    // After the rename no queue temporary is left in the container.
    EXPECT_EQ(queueTemporaries(), 0u);
    EXPECT_EQ(app.terminate(), 0);
    const auto created = nodeInFile(id);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->title, "Queued at start-up");
}

// Creates stream in from four extensions at a time while another program
// renames a bookmark in place (the same size) right after the second write
// has read the file: that write starts over on the renamed file, so every
// create is acknowledged and in the file, and so is the rename.
TEST_F(WriteSystemTest, ARenameFromOutsideAfterAWriteReadTheFileIsNotWrittenOver) {
    PlistValue root = tools::BookmarkFileGenerator(1000, 7).generate();
    // A bookmark with a known title goes into the menu. The outside rename replaces the title's
    // bytes with bytes of the same length, so the file keeps its size.
    PlistBridge::insertChild(
        "BookmarksMenu", *root.dictionary(),
        testing::leaf({{"WebBookmarkUUID", testing::str("MARKER")},
                       {"URIDictionary", testing::dict({{"title", testing::str("MARKER-AAAA")}})},
                       {"URLString", testing::str("https://marker.example/")}}));
    ASSERT_TRUE(writeFileAtomically(bookmarks, BinaryPropertyList::write(root)));

    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    const std::filesystem::path output = dir / "container.app.stdout";
    // Counts the "step 2" lines in the application's stdout. Each is printed by one write as it
    // reads the file.
    auto stepTwos = [&] {
        const std::string printed = readWholeFile(output).value_or("");
        std::size_t count = 0;
        for (std::size_t at = 0; (at = printed.find("step 2: read current plist", at)) != std::string::npos;
             ++at) {
            ++count;
        }
        return count;
    };
    const std::size_t before = stepTwos();
    std::atomic<bool> renamed{false};
    std::jthread outside([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Waits for two more step-2 lines than before the creates, so the second write has read
        // the file. It gives up silently after 60 s, and renamed then stays false.
        while (stepTwos() < before + 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Read and written through one descriptor: the version the write read.
        const UniqueFd fd(::open(bookmarks.c_str(), O_RDWR | O_CLOEXEC));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
            return;
        }
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != info.st_size) {
            return;
        }
        const std::size_t at = bytes.find("MARKER-AAAA");
        // The rename counts only if the title was found and all 11 bytes were written in place.
        renamed =
            at != std::string::npos && ::pwrite(fd.get(), "MARKER-BBBB", 11, static_cast<off_t>(at)) == 11;
    });

    // At most four extensions run at once. Before a fifth starts, the oldest is answered and
    // ended.
    constexpr int kCreates = 8;
    constexpr std::size_t kAtATime = 4;
    std::deque<std::unique_ptr<ExtensionProcess>> running;
    std::vector<std::string> replies;
    // Takes the oldest extension's reply, waiting up to 30 s, then closes its input, expects exit
    // 0 and drops it.
    auto finishOldest = [&] {
        replies.push_back(running.front()->reply(30s).value_or("(no reply)"));
        running.front()->closeInput();
        EXPECT_EQ(running.front()->wait(), 0);
        running.pop_front();
    };
    for (int i = 0; i < kCreates; ++i) {
        if (running.size() == kAtATime) {
            finishOldest();
        }
        running.push_back(std::make_unique<ExtensionProcess>(container));
        ASSERT_TRUE(running.back()->send(fmt::format(
            R"({{"action":"create","title":"Streamed {}","url":"https://streamed.example/{}","parentId":"BookmarksBar"}})",
            i, i)));
    }
    while (!running.empty()) {
        finishOldest();
    }
    // join waits for the outside thread, so renamed holds its final value.
    outside.join();
    ASSERT_TRUE(renamed);

    const Forest after = tree();
    for (const std::string& reply : replies) {
        const json::object created = parsedObject(reply);
        const std::string id = jsonString(created, "id").value_or("");
        // Every create was acknowledged with an id, and that id is in the final file.
        ASSERT_EQ(id.size(), 36u) << reply;
        EXPECT_NE(findNode(after, id), nullptr) << reply;
    }
    // The outside rename survived every later write, and the old title is gone.
    EXPECT_TRUE(holdsTitle(after, "MARKER-BBBB"));
    EXPECT_FALSE(holdsTitle(after, "MARKER-AAAA"));
    const std::string printed = readWholeFile(output).value_or("");
    // The write that had read the file before the rename printed that it started over.
    EXPECT_NE(printed.find("starting over from step 2"), std::string::npos) << printed;
    EXPECT_EQ(app.terminate(), 0);
}

TEST_F(WriteSystemTest, LongTextsAreReadPublishedWrittenAndCreatedWithoutHarm) {
    const std::string longUrl = "javascript:" + testing::longText(20000);
    const std::string longTitle = testing::longText(200000, "\xc3\xa9");
    PlistDictionary root = PlistBridge(bookmarks).loadPlistDictionary();
    PlistBridge::insertChild(
        "BookmarksBar", root,
        testing::dict({{"WebBookmarkType", testing::str("WebBookmarkTypeLeaf")},
                       {"WebBookmarkUUID", testing::str("LONG-URL")},
                       {"URIDictionary", testing::dict({{"title", testing::str("Bookmarklet")}})},
                       {"URLString", testing::str(longUrl)}}));
    PlistBridge::insertChild(
        "BookmarksBar", root,
        testing::dict({{"WebBookmarkType", testing::str("WebBookmarkTypeLeaf")},
                       {"WebBookmarkUUID", testing::str("LONG-TITLE")},
                       {"URIDictionary", testing::dict({{"title", testing::str(longTitle)}})},
                       {"URLString", testing::str("https://long.example/")}}));
    ASSERT_TRUE(writeFileAtomically(bookmarks, BinaryPropertyList::write(PlistValue(std::move(root)))));

    ApplicationProcess app(container, bookmarks);
    ASSERT_TRUE(app.waitUntilReady());
    // Waits until the cache holds a node with this id that check accepts. The search goes
    // depth-first and returns check's result for the first node with the id.
    const auto cached = [&](std::string_view id, const std::function<bool(const json::object&)>& check) {
        return waitForCache([&](const json::array& tree) {
            // Declared as a std::function so that the lambda can call itself for children.
            const std::function<bool(const json::array&)> search = [&](const json::array& nodes) {
                for (const json::value& node : nodes) {
                    const json::object& object = node.as_object();
                    if (jsonString(object, "id") == id) {
                        return check(object);
                    }
                    if (const json::array* children = jsonArray(object, "children");
                        children && search(*children)) {
                        return true;
                    }
                }
                return false;
            };
            return search(tree);
        });
    };
    EXPECT_TRUE(
        cached("LONG-URL", [&](const json::object& node) { return jsonString(node, "url") == longUrl; }));
    EXPECT_TRUE(cached("LONG-TITLE",
                       [&](const json::object& node) { return jsonString(node, "title") == longTitle; }));

    // A create with a long title, then an update that writes the file again.
    const std::string createdTitle = testing::longText(20000, "t");
    const json::object created = callObject(R"({"action":"create","title":")" + createdTitle +
                                            R"(","url":"https://long.example/","parentId":"BookmarksBar"})");
    const std::string id = jsonString(created, "id").value_or("");
    // The reply is cut to its first 200 characters in the failure message.
    ASSERT_EQ(id.size(), 36u) << serializeJson(created).substr(0, 200);
    EXPECT_EQ(jsonString(created, "title"), createdTitle);
    EXPECT_EQ(nodeInFile(id)->title, createdTitle);
    // The update writes the file again, with a title of another length.
    const std::string updatedTitle = testing::longText(20001, "u");
    EXPECT_EQ(jsonString(callObject(R"({"action":"update","id":")" + id + R"(","newTitle":")" + updatedTitle +
                                    R"("})"),
                         "title"),
              updatedTitle);
    EXPECT_TRUE(
        cached(id, [&](const json::object& node) { return jsonString(node, "title") == updatedTitle; }));
    // What was written back keeps every long text whole.
    EXPECT_EQ(nodeInFile("LONG-URL")->url, longUrl);
    EXPECT_EQ(nodeInFile("LONG-TITLE")->title, longTitle);
    // The application still holds its lock after the long texts, so it is still running as the
    // host.
    EXPECT_TRUE(app.holdsLock());
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace quorvane
