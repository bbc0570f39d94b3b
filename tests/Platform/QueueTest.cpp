#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/StoreExecutor.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsImmediateTasksInOrderAndDelayedByDeadline) {
    SerialQueue queue("app.quorvane.test");
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    queue.asyncAfter(60ms, record(4));
    queue.asyncAfter(30ms, record(3));
    queue.async(record(1));
    queue.async(record(2));
    std::this_thread::sleep_for(150ms);
    queue.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, SyncReturnsValuesAndRunsInlineOnItsOwnThread) {
    SerialQueue queue("app.quorvane.test");
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 3; }); }), 3);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, ATaskMayDestroyItsOwnQueue) {
    auto* queue = new SerialQueue("app.quorvane.test");
    std::promise<void> done;
    queue->async([&] {
        delete queue;
        done.set_value();
    });
    done.get_future().wait();
    // The detached thread must return through state it still owns (ASan watches).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Keeps the calling thread, and the threads it starts, on the processor it
// runs on now, and gives the thread its processors back at the end.
class PinnedToOneProcessor {
  public:
    PinnedToOneProcessor() {
        pinned_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        pinned_ = pinned_ && ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~PinnedToOneProcessor() {
        if (pinned_) {
            ::sched_setaffinity(0, sizeof(saved_), &saved_);
        }
    }
    PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
    PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

  private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// A fresh queue's thread may take a task, and destroy the queue, before the
// post that handed it over has returned; the post must not touch the queue
// then. Sharing one processor makes the poster lose it at that point often
// enough for the sanitizers to see it within these posts.
TEST(SerialQueue, APostOutlivedByItsQueueTouchesNothingOfIt) {
    PinnedToOneProcessor pinned;
    // Wakes often on the same processor, so the poster is interrupted at many
    // more points than the scheduler's slices alone would give (waking much
    // more often leaves the poster too little of the processor to post).
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        while (!stop) {
            std::this_thread::sleep_for(30us);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    for (int post = 0; post < 40000 && std::chrono::steady_clock::now() < deadline; ++post) {
        auto* queue = new SerialQueue("app.quorvane.test");
        // The task owns the promise, so setting it never races its destruction.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        queue->async([queue, done] {
            delete queue;
            done->set_value();
        });
        finished.wait();
    }
    stop = true;
    ticker.join();
}

TEST(StoreExecutor, ReturnsResultsAndRethrows) {
    StoreExecutor executor("app.quorvane.test.store");
    EXPECT_EQ(executor.runWithTimeout(10, [] { return std::string("done"); }), "done");
    EXPECT_THROW(executor.runWithTimeout(10, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    executor.runWithTimeout(10, [] {});
}

TEST(StoreExecutor, TimeOutTextNamesWholeSeconds) {
    StoreExecutor executor("app.quorvane.test.store");
    std::promise<void> release;
    auto gate = release.get_future().share();
    try {
        executor.runWithTimeout(0.05, [gate] { gate.wait(); });
        FAIL() << "expected a time-out";
    } catch (const OperationTimeoutError& error) {
        EXPECT_STREQ(error.what(), "Operation timed out after 0s");
    }
    release.set_value();
    EXPECT_STREQ(OperationTimeoutError(10).what(), "Operation timed out after 10s");
    EXPECT_STREQ(OperationTimeoutError(2.9).what(), "Operation timed out after 2s");
}

TEST(StoreExecutor, RefusesToWaitOnItself) {
    StoreExecutor executor("app.quorvane.test.store");
    std::promise<bool> refused;
    executor.async([&] {
        try {
            executor.runWithTimeout(1, [] {});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    EXPECT_TRUE(refused.get_future().get());
}

TEST(ManualMainQueue, VirtualTimeRunsDelayedTasksInOrderAndMovesTheClock) {
    ManualClock clock;
    ManualMainQueue main(&clock);
    std::vector<int> order;
    auto start = clock.monotonicNow();
    main.postAfter(500ms, [&] { order.push_back(2); });
    main.postAfter(100ms, [&] {
        order.push_back(1);
        main.postAfter(1000ms, [&] { order.push_back(3); });
    });
    main.post([&] { order.push_back(0); });
    EXPECT_EQ(main.advance(600ms), 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(clock.monotonicNow() - start, 600ms);
    main.advance(500ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(main.isMainThread());
}

TEST(ManualClock, SleepAdvancesAtOnceAndCallsTheHook) {
    ManualClock clock;
    int hooks = 0;
    clock.setSleepHook([&](auto) { ++hooks; });
    auto before = clock.nowMilliseconds();
    clock.sleepFor(5s);
    EXPECT_EQ(clock.nowMilliseconds() - before, 5000);
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(clock.totalSlept(), 5s);
}

// Threads that outlive main (the shared sync engine's) may still ask the
// system clock the time while exit runs the static destructors.
TEST(SystemClock, ServesThreadsThatOutliveMainWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> asking = false;
            std::thread([&asking] {
                for (;;) {
                    (void)Clock::system().monotonicNow();
                    asking = true;
                }
            }).detach();
            while (!asking) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The value is destroyed once, on the release thread, and values handed over
// in turn are destroyed in that order.
TEST(BackgroundRelease, DestroysTheValueOnTheReleaseThreadInOrder) {
    struct Probe {
        std::shared_ptr<std::vector<std::thread::id>> destroyedOn;
        explicit Probe(std::shared_ptr<std::vector<std::thread::id>> log) : destroyedOn(std::move(log)) {}
        Probe(Probe&& other) noexcept = default;
        ~Probe() {
            if (destroyedOn) {
                destroyedOn->push_back(std::this_thread::get_id());
            }
        }
    };
    auto first = std::make_shared<std::vector<std::thread::id>>();
    auto second = std::make_shared<std::vector<std::thread::id>>();
    std::vector<int> order;
    std::promise<void> done;
    releaseInBackground(Probe(first));
    runOnReleaseThread([&] { order.push_back(first->size() == 1 && second->empty() ? 1 : 0); });
    releaseInBackground(Probe(second));
    runOnReleaseThread([&] {
        order.push_back(second->size() == 1 ? 2 : 0);
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(first->size(), 1u);
    EXPECT_NE(first->front(), std::this_thread::get_id());
    EXPECT_EQ(first->front(), second->front());
}

// A measurement that asks for the memory back now finds every value handed
// over before it already destroyed when the call returns.
TEST(BackgroundRelease, ReturningMemoryNowWaitsForWhatWasHandedOver) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    struct Probe {
        std::shared_ptr<std::atomic<int>> count;
        explicit Probe(std::shared_ptr<std::atomic<int>> counter) : count(std::move(counter)) {}
        Probe(Probe&& other) noexcept = default;
        ~Probe() {
            if (count) {
                ++*count;
            }
        }
    };
    std::promise<void> go;
    // Holds the release thread, so the values below wait behind it.
    runOnReleaseThread([ready = go.get_future().share()] { ready.wait(); });
    for (int i = 0; i < 3; ++i) {
        releaseInBackground(Probe(destroyed));
    }
    EXPECT_EQ(destroyed->load(), 0);
    go.set_value();
    returnFreedMemoryNow();
    EXPECT_EQ(destroyed->load(), 3);
}

}  // namespace
}  // namespace quorvane
