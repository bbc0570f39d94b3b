/*
 * Tests the notification registry NotificationToken and the DarwinNotificationObserver built on
 * it, first over a counting center and then across processes through the real center. The registry
 * keeps many callbacks per name but one center observer per name, added with the first callback
 * and removed with the last. A post fires every callback registered under that name.
 * DarwinNotificationObserver keeps one registration per name for its owner and removes all of them
 * when destroyed, and removal waits for any callback already running.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Support/TempDir.hpp"

// environ is the POSIX process environment, passed to the spawned tool so it sees the same
// variables as this process.
extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
  protected:
    // The counting center records adds and removes per name and whether each name is watched, so
    // tests can see every call the registry makes to it.
    CountingNotificationCenter center;
    NotificationToken registry{center};
};

TEST_F(RegistryTest, TwoRegistrationsOfANameShareOneCenterObserver) {
    // Two registrations of one name must add only one center observer. Removing the first keeps
    // the name watched; removing the second removes the observer and leaves no names.
    auto shell = registry.addObserver(kDataUpdatedNotification, [] {});
    auto popover = registry.addObserver(kDataUpdatedNotification, [] {});
    ASSERT_TRUE(shell && popover);
    EXPECT_EQ(center.addCount(kDataUpdatedNotification), 1);
    registry.removeObserver(kDataUpdatedNotification, *shell);
    EXPECT_TRUE(center.isObserving(kDataUpdatedNotification));
    EXPECT_EQ(center.removeCount(kDataUpdatedNotification), 0);
    registry.removeObserver(kDataUpdatedNotification, *popover);
    EXPECT_FALSE(center.isObserving(kDataUpdatedNotification));
    EXPECT_EQ(center.removeCount(kDataUpdatedNotification), 1);
    EXPECT_TRUE(registry.names().empty());
}

TEST_F(RegistryTest, APostFiresEveryCallbackOfItsNameAndNoneOfAnother) {
    int cacheCalls = 0;
    int dataCalls = 0;
    registry.addObserver(kCacheUpdatedNotification, [&] { ++cacheCalls; });
    registry.addObserver(kCacheUpdatedNotification, [&] { ++cacheCalls; });
    registry.addObserver(kDataUpdatedNotification, [&] { ++dataCalls; });
    // Posting through the center runs both cache callbacks once and no data callback. Firing a
    // name with no registrations is expected to do nothing.
    center.post(kCacheUpdatedNotification);
    EXPECT_EQ(cacheCalls, 2);
    EXPECT_EQ(dataCalls, 0);
    registry.fire("never.registered");
}

TEST_F(RegistryTest, AddAndRemoveReportTheFirstAndTheLastCallback) {
    std::vector<int> calls;
    // add returns true only when the id is the first callback for its name. Re-adding id A
    // replaces its callback, so firing calls only the second one.
    EXPECT_TRUE(registry.add("n", "A", [&] { calls.push_back(1); }));
    EXPECT_FALSE(registry.add("n", "A", [&] { calls.push_back(2); }));
    registry.fire("n");
    EXPECT_EQ(calls, std::vector<int>{2});
    EXPECT_FALSE(registry.add("n", "B", [] {}));
    // remove returns true only when it drops the last callback of the name. An unknown id, an
    // unknown name, or removing A while B remains all give false.
    EXPECT_FALSE(registry.remove("n", "unknown"));
    EXPECT_FALSE(registry.remove("other", "A"));
    EXPECT_FALSE(registry.remove("n", "A"));
    EXPECT_TRUE(registry.remove("n", "B"));
    EXPECT_TRUE(registry.names().empty());
}

TEST_F(RegistryTest, RemovingAnUnknownIdKeepsTheNamesObserver) {
    auto id = registry.addObserver("n", [] {});
    ASSERT_TRUE(id);
    // An unknown id leaves both the existing registration and the center observer untouched.
    registry.removeObserver("n", "not-an-id");
    EXPECT_TRUE(center.isObserving("n"));
    EXPECT_EQ(registry.ids("n"), std::vector<std::string>{*id});
}

TEST_F(RegistryTest, CallbacksMayRemoveThemselvesAndOthersDuringAFire) {
    std::vector<std::string> calls;
    // The first callback removes itself and the second one during the fire. The fire must skip
    // callbacks removed before their turn, so only 1 runs and the name ends empty.
    registry.add("n", "1", [&] {
        calls.push_back("1");
        registry.remove("n", "1");
        registry.remove("n", "2");
    });
    registry.add("n", "2", [&] { calls.push_back("2"); });
    registry.fire("n");
    // "2" was removed before its turn came and is not called.
    EXPECT_EQ(calls, std::vector<std::string>{"1"});
    EXPECT_TRUE(registry.names().empty());
}

TEST_F(RegistryTest, CenterObserverFollowsTheCallbacksUnderRacingRegistrations) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each add and remove 300 times. Whatever the interleaving, the name must
        // end unwatched, with equal add and remove counts at the center.
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto id = registry.addObserver("raced", [] {});
                ASSERT_TRUE(id);
                registry.removeObserver("raced", *id);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(center.isObserving("raced"));
    EXPECT_EQ(center.addCount("raced"), center.removeCount("raced"));

    // And with one registration left standing the name stays watched.
    auto kept = registry.addObserver("raced", [] {});
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto id = registry.addObserver("raced", [] {});
                registry.removeObserver("raced", *id);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // kept holds the name, so the racing adds and removes must never drop the center observer;
    // only removing kept does.
    EXPECT_TRUE(center.isObserving("raced"));
    registry.removeObserver("raced", *kept);
    EXPECT_FALSE(center.isObserving("raced"));
    // The center never saw an add for a watched name or a remove for an unwatched one.
    EXPECT_EQ(center.mismatchedCount(), 0);
}

TEST_F(RegistryTest, NamesThatAreNotPlainNamesAreNeverRegistered) {
    // observe rejects names such as ../x that are not plain names: nothing is registered, the
    // observer has no token, and a message is logged.
    LogCapture capture;
    DarwinNotificationObserver observer(registry);
    observer.observe("../x", [] {});
    EXPECT_FALSE(observer.token("../x"));
    EXPECT_TRUE(registry.names().empty());
    EXPECT_TRUE(capture.contains("not a plain name"));
}

TEST(RegistryOverACenterThatRefuses, LeavesNoCallbackBehind) {
    LogCapture capture;
    // A center built with an empty path is expected to refuse to observe. addObserver then returns
    // no id and must not leave the callback registered.
    InotifyNotificationCenter nowhere{std::filesystem::path()};
    NotificationToken registry(nowhere);
    EXPECT_FALSE(registry.addObserver("n", [] {}));
    EXPECT_TRUE(registry.names().empty());
}

TEST_F(RegistryTest, ObservingANameTwiceKeepsOnlyTheSecondHandler) {
    // A second observe of the same name replaces the first handler and keeps one registration,
    // whose id is the observer's token. removeObserver clears the token and, being the last
    // callback, also removes the center observer.
    DarwinNotificationObserver observer(registry);
    std::vector<int> calls;
    observer.observe(kCacheUpdatedNotification, [&] { calls.push_back(1); });
    observer.observe(kCacheUpdatedNotification, [&] { calls.push_back(2); });
    EXPECT_EQ(registry.ids(kCacheUpdatedNotification).size(), 1u);
    EXPECT_EQ(registry.ids(kCacheUpdatedNotification).front(), observer.token(kCacheUpdatedNotification));
    center.post(kCacheUpdatedNotification);
    EXPECT_EQ(calls, std::vector<int>{2});
    observer.removeObserver(kCacheUpdatedNotification);
    EXPECT_FALSE(observer.token(kCacheUpdatedNotification));
    EXPECT_FALSE(center.isObserving(kCacheUpdatedNotification));
}

TEST_F(RegistryTest, ReleasingAnObserverRemovesAllItsRegistrations) {
    // This registration is made directly on the registry, so the data name stays watched after the
    // observer is destroyed. The cache name, held only by the observer, is dropped at the center.
    auto shell = registry.addObserver(kDataUpdatedNotification, [] {});
    {
        DarwinNotificationObserver observer(registry);
        observer.observe(kCacheUpdatedNotification, [] {});
        observer.observe(kDataUpdatedNotification, [] {});
        EXPECT_EQ(registry.names().size(), 2u);
    }
    EXPECT_EQ(registry.names(), std::vector<std::string>{kDataUpdatedNotification});
    EXPECT_FALSE(center.isObserving(kCacheUpdatedNotification));
    EXPECT_TRUE(center.isObserving(kDataUpdatedNotification));
    registry.removeObserver(kDataUpdatedNotification, *shell);
}

TEST_F(RegistryTest, ARemovalWaitsForTheCallbackUnderWaySoTheOwnerOutlivesIt) {
    struct Owner {
        std::atomic<int> touched{0};
    };
    auto owner = std::make_unique<Owner>();
    auto observer = std::make_unique<DarwinNotificationObserver>(registry);
    std::promise<void> started;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> sequence{0};
    int callbackFinished = -1;
    // The callback signals that it has started and then blocks until released, so teardown begins
    // while it is still running.
    observer->observe("n", [&, raw = owner.get()] {
        started.set_value();
        releaseFuture.wait();
        raw->touched++;
        callbackFinished = sequence++;
    });

    std::thread delivery([&] { center.post("n"); });
    started.get_future().wait();
    int removalReturned = -1;
    // Resetting the observer must block until the callback finishes. The shared sequence counter
    // then orders callbackFinished before removalReturned, and only after that is the owner freed.
    std::thread teardown([&] {
        observer.reset();
        removalReturned = sequence++;
        owner.reset();
    });
    // The short sleep gives teardown time to reach the removal while the callback is blocked, so
    // the test checks real waiting rather than a lucky order.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    delivery.join();
    teardown.join();
    EXPECT_LT(callbackFinished, removalReturned);
    EXPECT_FALSE(owner);
    // Nothing is left to reach the destroyed owner.
    center.post("n");
    // An empty names() confirms the observer's destructor removed its only registration.
    EXPECT_TRUE(registry.names().empty());
}

// Across processes through the real center in the test host's container.
class NotificationDelivery : public ::testing::Test {
  protected:
    // count is guarded by mutex. handler bumps it and wakes waiters, and waitForCount waits up to
    // 10 seconds for it to reach the wanted number, returning false on timeout.
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    void handler() {
        std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    }
    bool waitForCount(int wanted) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return count >= wanted; });
    }
};

TEST_F(NotificationDelivery, AProcessReceivesItsOwnPosts) {
    // A default-constructed observer uses the real center, and a process must receive a
    // notification it posts itself.
    DarwinNotificationObserver observer;
    observer.observe("test.own-post", [this] { handler(); });
    EXPECT_TRUE(postDarwinNotification("test.own-post"));
    EXPECT_TRUE(waitForCount(1));
}

TEST_F(NotificationDelivery, APostFromAnotherProcessReachesACallback) {
    DarwinNotificationObserver observer;
    observer.observe(kCacheUpdatedNotification, [this] { handler(); });

    // The helper tool is spawned with the shared container's path and the cache name, so the post
    // comes from another process through the same container.
    const std::string tool = (quorvane::testing::buildDirectory() / "tools" / "post-notification").string();
    const std::string container = AppGroupManager::shared().containerURL()->string();
    std::vector<std::string> args = {tool, "--container", container, kCacheUpdatedNotification};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // posix_spawn needs argv to end with a null pointer. The pointers point into args, which must
    // outlive the spawn call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0) << tool;
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool must exit normally with status 0 before the test waits for the callback.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(waitForCount(1));
}

}  // namespace
}  // namespace quorvane
