/*
 * Tests two notification centers behind one interface: an inotify-backed one that works through a
 * private directory and a thread that calls observers, and a counting one that calls observers at
 * once and records every call. Collector is the observer in every test; its callback appends under
 * a mutex and wakes waiters, so a test can block until deliveries arrive. Each InotifyCenterTest
 * gets a fresh temporary container and derives the notification directory from it. The tests cover
 * watched and unwatched names, removed observers, posts from another process, recovery after the
 * directory is deleted, and refusals of bad names, blocking directories and a link in place of the
 * directory.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

// Collects the names delivered to it and lets a test wait for them.
struct Collector {
    // The mutex guards names; changed is signalled after each append so waitForCount can check the
    // count again.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;

    static void callback(NotificationCenter*, const void* observer, const char* name, const void*,
                         const void*) {
        // The observer pointer is the Collector that the test passed to addObserver, so it is cast
        // back to reach this instance.
        auto* self = static_cast<Collector*>(const_cast<void*>(observer));
        std::lock_guard lock(self->mutex);
        self->names.emplace_back(name);
        self->changed.notify_all();
    }

    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate also covers names that arrived before the wait began and spurious wakeups;
        // after ten seconds without reaching count it returns false, so the ASSERT fails instead
        // of hanging the test.
        return changed.wait_for(lock, 10s, [&] { return names.size() >= count; });
    }

    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        // Returns a copy taken under the lock, so the test compares a stable vector while the
        // delivery thread may still append.
        return names;
    }
};

TEST(NotificationCenter, NamesMustBePlainFileNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The NUL case uses the length constructor, because a plain char pointer would stop at the NUL
    // and give "a". 255 bytes are accepted and 256 refused.
    const std::vector<Case> cases = {
        {"app.quorvane.cache-updated", true},
        {"quorvane.data.updated", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../escape", false},
        {std::string("a\0b", 3), false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NotificationCenter::isValidName(c.name), c.valid) << c.name;
    }
}

class InotifyCenterTest : public ::testing::Test {
  protected:
    TempDir dir;
    Collector collector;  // outlives the center, whose thread may still deliver
    // Initialised from dir, so it relies on dir being declared above it: members are initialised
    // in declaration order.
    std::filesystem::path notifyDir = InotifyNotificationCenter::directoryInContainer(dir.path());
};

TEST_F(InotifyCenterTest, AProcessReceivesItsOwnPostsOnlyForWatchedNames) {
    InotifyNotificationCenter center(notifyDir);
    ASSERT_TRUE(center.addObserver(&collector, Collector::callback, "app.quorvane.cache-updated"));
    struct stat info {};
    // The directory exists only once addObserver has run; lstat is used so that a link to a
    // directory would not pass the S_ISDIR check.
    ASSERT_EQ(lstat(notifyDir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The unwatched name is posted first. Deliveries arrive in order, so seeing only the watched
    // name once one delivery has come shows the first post was not delivered.
    EXPECT_TRUE(center.post("quorvane.data.updated"));
    EXPECT_TRUE(center.post("app.quorvane.cache-updated"));
    ASSERT_TRUE(collector.waitForCount(1));
    EXPECT_EQ(collector.snapshot(), std::vector<std::string>{"app.quorvane.cache-updated"});
}

TEST_F(InotifyCenterTest, ARemovedObserverGetsNoLaterPosts) {
    InotifyNotificationCenter center(notifyDir);
    ASSERT_TRUE(center.addObserver(&collector, Collector::callback, "first"));
    ASSERT_TRUE(center.addObserver(&collector, Collector::callback, "second"));
    center.removeObserver(&collector, "first");
    center.post("first");
    // Deliveries come in order on one thread: once "second" is here, a
    // delivery of "first" would have come before it.
    center.post("second");
    ASSERT_TRUE(collector.waitForCount(1));
    EXPECT_EQ(collector.snapshot(), std::vector<std::string>{"second"});
}

TEST_F(InotifyCenterTest, APostFromAnotherProcessIsDelivered) {
    InotifyNotificationCenter center(notifyDir);
    ASSERT_TRUE(center.addObserver(&collector, Collector::callback, "app.quorvane.write-request"));
    // A fresh process, not a fork: a child forked while the watch thread runs
    // could inherit a lock that thread held and never get to post.
    const std::string tool = (quorvane::testing::buildDirectory() / "tools" / "post-notification").string();
    std::vector<std::string> args = {tool, "--container", dir.path().string(), "app.quorvane.write-request"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn runs the tool by its full path with no PATH search and hands it this process's
    // environment.
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0) << tool;
    int status = 0;
    waitpid(child, &status, 0);
    // The child must have posted and exited with status 0 before the test starts waiting for the
    // delivery.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(collector.waitForCount(1));
    EXPECT_EQ(collector.snapshot(), std::vector<std::string>{"app.quorvane.write-request"});
}

TEST_F(InotifyCenterTest, WatchingResumesWhenTheDirectoryIsRemoved) {
    InotifyNotificationCenter center(notifyDir);
    ASSERT_TRUE(center.addObserver(&collector, Collector::callback, "name"));
    // The directory goes away while the watch thread is running.
    std::filesystem::remove_all(notifyDir);
    // Posts made while the directory was gone may be lost, so every watched
    // name is delivered once when the watch comes back.
    ASSERT_TRUE(collector.waitForCount(1));
    // By the time the redelivery has arrived, the center has created the directory again.
    ASSERT_TRUE(std::filesystem::is_directory(notifyDir));
    EXPECT_TRUE(center.post("name"));
    ASSERT_TRUE(collector.waitForCount(2));
    // One "name" comes from the resumed watch and one from the post.
    EXPECT_EQ(collector.snapshot(), (std::vector<std::string>{"name", "name"}));
}

TEST_F(InotifyCenterTest, BadNamesAndBlockedFilesFailWithoutTouchingOtherFiles) {
    // The capture is created before the center so the center's log lines are caught.
    LogCapture capture;
    InotifyNotificationCenter center(notifyDir);
    EXPECT_FALSE(center.post("../escape"));
    EXPECT_FALSE(center.post(".."));
    EXPECT_FALSE(center.post(""));
    EXPECT_FALSE(center.addObserver(&collector, Collector::callback, "a/b"));
    // The refused "../escape" must not have created anything one level up, in the container.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));

    std::filesystem::create_directories(notifyDir / "blocked" / "child");
    EXPECT_FALSE(center.post("blocked"));
    // A directory at the posted name makes the post fail; it is neither removed nor replaced, and
    // its child survives.
    EXPECT_TRUE(std::filesystem::is_directory(notifyDir / "blocked" / "child"));

    // A center with an empty directory path refuses every post and every observer.
    InotifyNotificationCenter nowhere{std::filesystem::path()};
    EXPECT_FALSE(nowhere.post("name"));
    EXPECT_FALSE(nowhere.addObserver(&collector, Collector::callback, "name"));
    EXPECT_TRUE(capture.contains("Cannot post blocked: Is a directory"));
    // Four bad-name calls were made: "../escape", "..", "" and "a/b". The failures of nowhere use
    // the valid "name" and log something else.
    EXPECT_EQ(capture.count("not a plain name"), 4u);
}

TEST_F(InotifyCenterTest, ALinkInPlaceOfTheDirectoryIsRefused) {
    LogCapture capture;
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", notifyDir);
    InotifyNotificationCenter center(notifyDir);
    EXPECT_FALSE(center.post("name"));
    EXPECT_FALSE(center.addObserver(&collector, Collector::callback, "name"));
    // Neither call created anything through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(CountingNotificationCenter, DeliversAtOnceAndCountsEveryCall) {
    CountingNotificationCenter center;
    Collector collector;
    EXPECT_TRUE(center.addObserver(&collector, Collector::callback, "a"));
    // No wait is needed: this center calls the observer inside post.
    EXPECT_TRUE(center.post("a"));
    // Posting a name nobody observes still succeeds.
    EXPECT_TRUE(center.post("b"));
    EXPECT_EQ(collector.snapshot(), std::vector<std::string>{"a"});
    center.removeObserver(&collector, "a");
    center.post("a");
    EXPECT_EQ(collector.snapshot().size(), 1u);
    // The post made after removal is still counted, giving 2.
    EXPECT_EQ(center.postCount("a"), 2);
    EXPECT_EQ(center.addCount("a"), 1);
    EXPECT_EQ(center.removeCount("a"), 1);
    EXPECT_FALSE(center.isObserving("a"));
    EXPECT_EQ(center.posted(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_FALSE(center.post("x/y"));
    EXPECT_EQ(center.mismatchedCount(), 0);
    center.removeObserver(&collector, "a");
    // Removing an observer that is no longer registered counts as one mismatch; the first removal
    // did not.
    EXPECT_EQ(center.mismatchedCount(), 1);
}

}  // namespace
}  // namespace quorvane
