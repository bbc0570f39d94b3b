/*
 * Checks the main-thread activity labels and the watchdog that pings the main loop, all on a
 * ManualClock so every age and stall is exact. ActivityTest resets the static label stack and
 * points it at the test clock before each test, and undoes both afterwards. WatchdogTest adds two
 * manual queues. Advancing the watchdog's queue moves the shared clock and fires pings, while the
 * main queue runs a posted ping only when runPending is called, so the gap between the two is the
 * stall being measured. Log lines are read back from the temporary directory with their time
 * prefixes stripped.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Storage/MainThreadActivity.hpp"
#include "Storage/MainThreadWatchdog.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

// Labels are aged on the test's clock and the stack starts empty.
class ActivityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainThreadActivity::reset();
        MainThreadActivity::setClock(&clock);
    }
    void TearDown() override {
        // The clock is a member of this fixture, so the static pointer to it is cleared before the
        // fixture goes away.
        MainThreadActivity::setClock(nullptr);
        MainThreadActivity::reset();
    }
    ManualClock clock;
};

TEST_F(ActivityTest, DescribeNamesOpenLabelsWithTheirAge) {
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");
    MainThreadActivity::push("refresh");
    clock.advance(191900us);
    MainThreadActivity::push("getAllBookmarks");
    clock.advance(120300us);
    // refresh was opened 191.9 ms + 120.3 ms = 312.2 ms ago and shows as 312ms, while
    // getAllBookmarks shows 120ms from 120.3 ms. Ages are whole milliseconds, listed outermost
    // first and joined by " > ".
    EXPECT_EQ(MainThreadActivity::describe(), "refresh(312ms) > getAllBookmarks(120ms)");
}

TEST_F(ActivityTest, PopTakesTheInnermostAndIgnoresAnEmptyStack) {
    // Popping an empty stack is a no-op, not an error, and leaves the idle text.
    MainThreadActivity::pop();
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");
    MainThreadActivity::push("a");
    MainThreadActivity::push("b");
    MainThreadActivity::pop();
    EXPECT_EQ(MainThreadActivity::describe(), "a(0ms)");
    {
        // The scope pushes its label when built and pops it when the block ends, which brings back
        // a(0ms) alone.
        MainThreadActivityScope scope("c");
        EXPECT_EQ(MainThreadActivity::describe(), "a(0ms) > c(0ms)");
    }
    EXPECT_EQ(MainThreadActivity::describe(), "a(0ms)");
}

// The watchdog's queue and the main loop both run on virtual time: the
// watchdog's queue moves the clock, the main loop runs only when the test says.
class WatchdogTest : public ActivityTest {
  protected:
    std::shared_ptr<MainThreadWatchdog> make(std::optional<std::filesystem::path> directory) {
        // The watchdog runs its timers on watchdogQueue and reads time from the test clock; with
        // no directory it writes no log file.
        return MainThreadWatchdog::create({std::move(directory), &clock, &watchdogQueue});
    }

    // One ping cycle whose answer takes `answerDelay`.
    void cycle(std::chrono::nanoseconds answerDelay) {
        // The ping interval elapses, and exactly one ping must then be waiting on the main queue.
        watchdogQueue.advance(MainThreadWatchdog::kPingInterval);
        ASSERT_EQ(mainQueue.pendingCount(), 1u);
        // Virtual time passes while the main loop is held, so the answer comes answerDelay after
        // the ping went out. Running both queues then lets the watchdog handle that answer.
        watchdogQueue.advance(answerDelay);
        mainQueue.runPending();
        watchdogQueue.runPending();
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        std::istringstream lines(dir.read(MainThreadWatchdog::kLogFileName));
        // Each line is a time of day with milliseconds, a number with three decimals, and then the
        // message. Only the message is kept, and a line of any other shape fails the test.
        static const std::regex shape(R"(\d\d:\d\d:\d\d\.\d{3} \d+\.\d{3} (.*))");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
            result.push_back(match[1]);
        }
        return result;
    }

    TempDir dir;
    // Tied to the clock, so advancing this queue moves virtual time. The main queue has no clock
    // and runs only through runPending.
    ManualMainQueue watchdogQueue{&clock};
    ManualMainQueue mainQueue;
};

TEST_F(WatchdogTest, StallLinesOnlyAboveTheThreshold) {
    auto watchdog = make(dir.path());
    watchdog->start(mainQueue);
    // A 100 ms answer equals the 100.0 ms threshold and writes no STALL line, so only longer
    // stalls are logged.
    cycle(100ms);
    // Opened before the ping went out, so older than the stall by the ping interval.
    MainThreadActivity::push("refresh");
    // A stall of 250.4 ms shows as 250ms. refresh's age also counts the ping interval that ran
    // before the ping, which gives 270ms.
    cycle(250400us);
    EXPECT_EQ(messages(), (std::vector<std::string>{"=== watchdog start threshold=100.0ms ===",
                                                    "STALL 250ms  activity=refresh(270ms)"}));
}

TEST_F(WatchdogTest, SecondStartWritesNothingAndStartsNoSecondCycle) {
    auto watchdog = make(dir.path());
    // The threshold is printed with one decimal, as 62.5ms in the start line.
    watchdog->setThresholdMs(62.5);
    watchdog->start(mainQueue);
    // The second start is ignored: there is still a single pending cycle and only one start line.
    watchdog->start(mainQueue);
    EXPECT_EQ(watchdogQueue.pendingCount(), 1u);
    EXPECT_EQ(messages(), std::vector<std::string>{"=== watchdog start threshold=62.5ms ==="});
}

TEST_F(WatchdogTest, LogWritesOnlyOnceStarted) {
    auto watchdog = make(dir.path());
    watchdog->log("REFRESH 12ms reads=1 bytesParsed=0.0MB folders=3");
    // Lines are written from the watchdog's queue, so the queue is drained before checking; before
    // start nothing creates the file.
    watchdogQueue.runPending();
    EXPECT_FALSE(dir.exists(MainThreadWatchdog::kLogFileName));
    watchdog->start(mainQueue);
    watchdog->log("REFRESH 12ms reads=1 bytesParsed=0.0MB folders=3");
    watchdogQueue.runPending();
    EXPECT_EQ(messages().back(), "REFRESH 12ms reads=1 bytesParsed=0.0MB folders=3");
}

TEST_F(WatchdogTest, BlockedMainThreadGivesOneStallAndThePingsGoOn) {
    auto watchdog = make(dir.path());
    watchdog->start(mainQueue);
    watchdogQueue.advance(MainThreadWatchdog::kPingInterval);
    // The main thread is blocked for a second: the one ping in flight waits, no other is sent.
    watchdogQueue.advance(1s);
    // While the answer is outstanding no timer is pending at all, and the stall line appears only
    // once the answer arrives.
    EXPECT_EQ(watchdogQueue.pendingCount(), 0u);
    EXPECT_EQ(mainQueue.pendingCount(), 1u);
    mainQueue.runPending();
    watchdogQueue.runPending();
    // Five quick 1 ms answers add no lines, leaving just the start line and the one 1000ms stall.
    for (int i = 0; i < 5; ++i) {
        cycle(1ms);
    }
    auto lines = messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "STALL 1000ms  activity=(idle / unlabelled)");
    // One next ping is scheduled, so the cycle went on after the long stall.
    EXPECT_EQ(watchdogQueue.pendingCount(), 1u);
}

TEST_F(WatchdogTest, WithoutALogFileItStillPingsAndWritesNothing) {
    auto watchdog = make(std::nullopt);
    watchdog->start(mainQueue);
    // Even a 300 ms stall, above the threshold, leaves the directory empty when no directory was
    // given.
    cycle(300ms);
    watchdog->log("REFRESH");
    watchdogQueue.runPending();
    EXPECT_EQ(watchdogQueue.pendingCount(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A directory where the file belongs: the lines are lost, nothing else happens.
    std::filesystem::create_directories(dir / MainThreadWatchdog::kLogFileName);
    auto blocked = make(dir.path());
    blocked->start(mainQueue);
    blocked->log("REFRESH");
    watchdogQueue.runPending();
    EXPECT_TRUE(std::filesystem::is_directory(dir / MainThreadWatchdog::kLogFileName));
}

TEST_F(WatchdogTest, ReleasedWatchdogEndsItsCycle) {
    auto watchdog = make(dir.path());
    watchdog->start(mainQueue);
    // The only owner is dropped right after start, and the ping already scheduled neither fires
    // nor schedules another.
    watchdog.reset();
    watchdogQueue.advance(1s);
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
    EXPECT_EQ(watchdogQueue.pendingCount(), 0u);
}

TEST_F(WatchdogTest, AStoppedWatchdogPostsNothingMoreToTheMainQueue) {
    auto watchdog = make(dir.path());
    watchdog->start(mainQueue);
    cycle(1ms);
    // A ping is due and one answer is still on the way when the main loop ends.
    watchdogQueue.advance(MainThreadWatchdog::kPingInterval);
    ASSERT_EQ(mainQueue.pendingCount(), 1u);
    // Stop is called with a ping still waiting on the main queue, and running that ping afterwards
    // must not bring the cycle back.
    watchdog->stop();
    EXPECT_FALSE(watchdog->isRunning());
    mainQueue.runPending();
    watchdogQueue.advance(1s);
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
    EXPECT_EQ(watchdogQueue.pendingCount(), 0u);
}

TEST(MainThreadWatchdog, WritesNoFileInATestRun) {
    // Under the test runner no default log directory is chosen, so the shared watchdog has no log
    // URL and is not running.
    EXPECT_FALSE(MainThreadWatchdog::defaultLogDirectory());
    EXPECT_FALSE(MainThreadWatchdog::shared().logURL());
    EXPECT_FALSE(MainThreadWatchdog::shared().isRunning());
}

}  // namespace
}  // namespace quorvane
