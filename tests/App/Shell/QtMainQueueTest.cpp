// The main queue over the Qt event loop: tasks run in order on the loop, and
// what is still queued when the loop ended is dropped on request, so whatever
// the tasks hold is freed while its owners exist.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Shell/QtPlatform.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Records its own destruction, and may queue more work while it goes.
struct Held {
    Held(std::vector<std::string>& record, std::string name, std::function<void()> onDestroy = {})
        : record(record), name(std::move(name)), onDestroy(std::move(onDestroy)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        record.push_back("freed " + name);
        if (onDestroy) {
            onDestroy();
        }
    }
    std::vector<std::string>& record;
    std::string name;
    std::function<void()> onDestroy;
};

class QtMainQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
    }
};

TEST_F(QtMainQueueTest, TasksRunInTheOrderPostedAndDelayedOnesAfterTheirDelay) {
    QtMainQueue queue;
    std::vector<std::string> ran;
    queue.postAfter(20ms, [&] { ran.push_back("late"); });
    queue.post([&] { ran.push_back("first"); });
    queue.post([&] { ran.push_back("second"); });
    EXPECT_TRUE(queue.isMainThread());
    EXPECT_TRUE(ran.empty());

    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    [[maybe_unused]] const bool all = QTest::qWaitFor([&] { return ran.size() == 3; }, 2000);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(QtMainQueueTest, DiscardingDropsQueuedAndDelayedTasksAndWhatTheirRemovalQueues) {
    std::vector<std::string> record;
    QtMainQueue queue;
    auto run = [&record](const std::shared_ptr<Held>& held) {
        return [held] { held->record.push_back("ran " + held->name); };
    };
    auto first = std::make_shared<Held>(record, "first");
    auto armed = std::make_shared<Held>(record, "armed");
    queue.post(run(first));
    queue.postAfter(1h, run(armed));
    // The first runs; the delayed task's timer is made on this turn too.
    QCoreApplication::processEvents();
    first.reset();

    // Freeing this one queues more work, as a model's destructor may.
    auto chained = std::make_shared<Held>(record, "chained",
                                          [&] { queue.post(run(std::make_shared<Held>(record, "next"))); });
    auto hopping = std::make_shared<Held>(record, "hopping");
    queue.post(run(chained));
    queue.postAfter(1h, run(hopping));
    armed.reset();
    chained.reset();
    hopping.reset();
    EXPECT_EQ(record, (std::vector<std::string>{"ran first", "freed first"}));
    record.clear();

    queue.discardPending();
    std::sort(record.begin(), record.end());
    EXPECT_EQ(record,
              (std::vector<std::string>{"freed armed", "freed chained", "freed hopping", "freed next"}));
    record.clear();
    QTest::qWait(50);
    EXPECT_TRUE(record.empty()) << record.front();
}

}  // namespace
}  // namespace quorvane
