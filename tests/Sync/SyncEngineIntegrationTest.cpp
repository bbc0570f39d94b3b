// The engine over a real container and a generated bookmarks file, with real
// threads, a real timer and notifications that reach another process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "BookmarkTreeBuilders.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/ThreadMainQueue.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Support/TempDir.hpp"
#include "Sync/BookmarkSyncEngine.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::findNode;
using testing::TempDir;

// Waits up to `timeout` for one byte on `fd`; 0 when none came.
char readByte(int fd, std::chrono::milliseconds timeout) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &byte, 1) == 1) {
        return byte;
    }
    return 0;
}

// A second process that observes "app.quorvane.cache-updated" in the
// container and reports 'R' once it watches and 'N' for each delivery.
class ObserverProcess {
  public:
    // Builds two close-on-exec pipes. The child writes status bytes into report and blocks reading
    // control, whose write end the parent holds until destruction. If either pipe fails, the
    // descriptors stay -1 and next() returns 0 after its timeout, so the first expectation fails
    // instead of hanging.
    explicit ObserverProcess(const std::filesystem::path& container) {
        int report[2];
        int control[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        // In the child branch, it closes the parent's ends so end of file can arrive in both
        // directions. It leaves only through _exit, so it never unwinds back into the test body or
        // runs exit handlers.
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(control[1]);
            // The callback captures nothing, so the descriptor reaches it through the observer
            // pointer. The static keeps that pointer's target alive for the rest of the child.
            static int reportFd = report[1];
            InotifyNotificationCenter center(InotifyNotificationCenter::directoryInContainer(container));
            // Each delivery writes one 'N' to the descriptor behind observer; the (void)! form
            // discards write's result.
            auto delivered = [](NotificationCenter*, const void* observer, const char*, const void*,
                                const void*) { (void)!::write(*static_cast<const int*>(observer), "N", 1); };
            // Exits with status 2 without writing 'R', so the parent sees end of file and gets 0
            // instead of 'R'.
            if (!center.addObserver(&reportFd, delivered, kCacheUpdatedNotification)) {
                ::_exit(2);
            }
            (void)!::write(reportFd, "R", 1);
            // Blocks until the parent closes control's write end, which makes this read return end
            // of file, and then exits with status 0.
            char ignored;
            (void)!::read(control[0], &ignored, 1);  // until the test closes its end
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(control[0]);
        // The parent keeps only the report read end and the control write end. Having closed the
        // other two, its reads see end of file once the child is gone.
        reportFd_ = report[0];
        controlFd_ = control[1];
    }

    // Closing control first is what lets the child's blocking read return; waiting on the child
    // before that would block forever.
    ~ObserverProcess() {
        if (controlFd_ >= 0) {
            ::close(controlFd_);
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reportFd_ >= 0) {
            ::close(reportFd_);
        }
    }

    char next(std::chrono::milliseconds timeout) { return readByte(reportFd_, timeout); }

  private:
    pid_t pid_ = -1;
    int reportFd_ = -1;
    int controlFd_ = -1;
};

PlistArray& childrenOf(PlistValue& item) {
    return *item.dictionary()->find("Children")->array();
}

bool isLeafWithId(const PlistValue& item) {
    const PlistDictionary* d = item.dictionary();
    return d != nullptr && d->find("WebBookmarkType")->string() == "WebBookmarkTypeLeaf" &&
           d->contains("WebBookmarkUUID") && d->contains("URIDictionary");
}

// A folder below `item` whose last item is a bookmark with an id.
PlistArray* folderEndingInABookmark(PlistValue& item) {
    PlistArray& children = childrenOf(item);
    if (!children.empty() && isLeafWithId(children.back())) {
        return &children;
    }
    for (PlistValue& child : children) {
        if (child.dictionary()->find("WebBookmarkType")->string() == "WebBookmarkTypeList") {
            if (PlistArray* found = folderEndingInABookmark(child)) {
                return found;
            }
        }
    }
    return nullptr;
}

TEST(SyncEngineIntegration, PublishesNotifiesAndReportsAnEdit) {
    TempDir dir;
    const std::filesystem::path container = dir.path() / "container";
    const std::filesystem::path bookmarksPath = dir.path() / "Bookmarks.plist";
    std::filesystem::create_directories(container);
    // Forked before this process starts any thread.
    ObserverProcess observer(container);
    // 'R' arrives only after addObserver succeeded, so the child is already watching when the
    // engine posts its first notification.
    ASSERT_EQ(observer.next(10s), 'R');

    PlistValue file = tools::BookmarkFileGenerator(300, 11).generate();
    // The tree is written as a binary property list before the engine exists, so the first pass
    // has the whole file to read.
    ASSERT_TRUE(writeFileAtomically(bookmarksPath, BinaryPropertyList::write(file)));

    AppGroupManager appGroup(container);
    InotifyNotificationCenter center(InotifyNotificationCenter::directoryInContainer(container));
    StoreExecutor executor("app.quorvane.test.store");
    ThreadMainQueue mainQueue;
    SerialQueue passes("app.quorvane.test.passes");
    // Each task the engine hands over goes onto the serial queue passes. Passes therefore run one
    // at a time on that queue's thread while the test polls from its own.
    auto engine = BookmarkSyncEngine::create(
        std::make_shared<PlistBridge>(bookmarksPath), appGroup,
        {mainQueue, center, executor, Clock::system(),
         [&passes](BookmarkSyncEngine::Task task) { passes.async(std::move(task)); }});
    // start runs on the main queue's thread, and sync returns only after it has.
    mainQueue.sync([&] { engine->start(); });

    std::optional<json::object> cache;
    // The cache file appears only after the first pass, so it is polled every 10 ms for up to ten
    // seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !cache && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        cache = appGroup.readJSON(kBookmarksCacheFile);
    }
    ASSERT_TRUE(cache);
    EXPECT_EQ(jsonString(*cache, "permissionStatus"), "granted");
    const json::array* tree = jsonArray(*cache, "tree");
    // The cache's tree holds exactly one node, the root, whose id is root____.
    ASSERT_TRUE(tree && tree->size() == 1);
    EXPECT_EQ(jsonString(tree->front().as_object(), "id"), "root____");
    // The child process received the cache-updated notification through the container's directory.
    EXPECT_EQ(observer.next(10s), 'N');
    // The first pass appends its events after it wrote the cache.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         engine->previousTree()->empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    // Offset 0 reads every event so far. latestOffset marks where the first pass's events end, so
    // later reads from it return only what the edit produced.
    auto first = appGroup.readChangeEvents(0);
    ASSERT_TRUE(first);
    const std::int64_t latest = first->latestOffset;
    ASSERT_GT(latest, 0);

    // Rename a bookmark and move it to the end of "BookmarksMenu".
    PlistArray& top = childrenOf(file);
    // The source is the first folder under the root's second child whose last item is a bookmark
    // with an id. Taking the last item means no sibling's index changes when it leaves.
    PlistArray* source = folderEndingInABookmark(top[1]);
    ASSERT_NE(source, nullptr);
    PlistValue moving = std::move(source->back());
    source->pop_back();
    // The id is copied out before the node moves into its new parent, whose array may reallocate.
    const std::string id(*moving.dictionary()->find("WebBookmarkUUID")->string());
    moving.dictionary()
        ->find("URIDictionary")
        ->dictionary()
        ->set("title", PlistValue::fromString("Renamed by the test"));
    childrenOf(top[2]).push_back(std::move(moving));
    ASSERT_TRUE(writeFileAtomically(bookmarksPath, BinaryPropertyList::write(file)));
    const auto edited = std::chrono::steady_clock::now();

    std::vector<json::object> events;
    // Both events must appear within one second of the write.
    while (events.size() < 2 && std::chrono::steady_clock::now() - edited < 1s) {
        std::this_thread::sleep_for(10ms);
        events = appGroup.readChangeEvents(latest)->events;
    }
    ASSERT_EQ(events.size(), 2u) << "no events within a second";
    // Nothing more follows in the next passes.
    std::this_thread::sleep_for(1200ms);
    events = appGroup.readChangeEvents(latest)->events;

    // Reading the file back gives the url, parent id and index that the moved event must report.
    const std::vector<BookmarkNode> reread = PlistBridge(bookmarksPath).readBookmarks();
    const BookmarkNode* moved = findNode(reread, id);
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(events.size(), 2u);
    // The update comes first at latest + 1 and the move right after it at latest + 2: offsets rise
    // by one per event.
    json::object updated{{"type", "updated"},      {"id", id},
                         {"nodeType", "bookmark"}, {"title", "Renamed by the test"},
                         {"url", *moved->url},     {"_offset", latest + 1}};
    json::object relocated{{"type", "moved"},        {"id", id},
                           {"nodeType", "bookmark"}, {"parentId", *moved->parentId},
                           {"index", *moved->index}, {"_offset", latest + 2}};
    EXPECT_EQ(events[0], updated);
    EXPECT_EQ(events[1], relocated);
    EXPECT_EQ(observer.next(2s), 'N');

    // Stops on the main queue, then waits for the read loop to end so no engine work is still
    // running when the engine and its queues are destroyed.
    mainQueue.sync([&] { engine->stop(); });
    while (engine->isReadLoopActive()) {
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace
}  // namespace quorvane
