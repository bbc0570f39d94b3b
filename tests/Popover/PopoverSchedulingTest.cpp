/*
 * Tests how the popover model schedules refreshes. The first load is queued on the main queue at
 * creation, and the first notification after it refreshes on the next queue run. Later
 * notifications that arrive within a half-second cooldown of the last refresh's end collapse into
 * one deferred refresh, and posts from other threads reach the model only through the main queue.
 * The tests also check that releasing the model drops every registration and leaves queued tasks
 * inert, that update-availability posts publish only on change, and that stored defaults and the
 * keychain seed the first values. Refreshes are counted from the captured log, and time moves only
 * through the manual queue's virtual clock.
 */
#include <thread>

#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Every test here starts from one folder holding one bookmark, so a refresh always has data to
// read.
class PopoverSchedulingTest : public PopoverModelTest {
  protected:
    PopoverSchedulingTest() {
        container.tree(safariTree(json::array{
            folderNode("F1", "Work", json::array{bookmarkNode("B1", "One", "https://example.com/1")})}));
    }

    // Ends a refresh started by a notification, and clears the log.
    void endScheduledRefresh() {
        // The refresh's end time is what the cooldown in later tests is measured from, so it must
        // really run here.
        post(kCacheUpdatedNotification);
        queue.runPending();
        log.clear();
    }
};

// Creation only queues the first load, so isLoading stays true and no refresh is logged until the
// queue runs.
TEST_F(PopoverSchedulingTest, FirstLoadRunsAfterCreationAndTheFirstNotificationRefreshesAtOnce) {
    writeContainer();
    model = PopoverViewModel::create(dependencies());
    EXPECT_TRUE(*model->isLoading);
    EXPECT_EQ(refreshCount(), 0u);
    queue.runPending();
    EXPECT_FALSE(*model->isLoading);
    EXPECT_EQ(refreshCount(), 1u);

    // The first notification after the load is not deferred: it logs pending=false, and the
    // refresh it queues runs on the next queue run.
    post(kCacheUpdatedNotification);
    EXPECT_TRUE(log.contains("scheduleRefresh called, pending=false"));
    queue.runPending();
    EXPECT_EQ(refreshCount(), 2u);
}

// Ten posts 20ms apart start at the end of a refresh, so every one of them lands inside the 500ms
// cooldown.
TEST_F(PopoverSchedulingTest, BurstWithinTheCooldownGivesOneRefreshHalfASecondAfterTheLastEnded) {
    start();
    endScheduledRefresh();
    const auto endedAt = queue.virtualTime();
    for (int i = 0; i < 10; ++i) {
        post(i % 2 == 0 ? kCacheUpdatedNotification : kDataUpdatedNotification);
        queue.advance(20ms);
    }
    // Each post logs a deferral whose delay is 500ms minus the time since the last end: the first
    // post, at 0ms, waits 0.5s, and the tenth, at 180ms, waits 0.32s.
    EXPECT_EQ(log.count("scheduleRefresh deferred — within 0.500000s cooldown, firing in "), 10u);
    EXPECT_TRUE(log.contains("firing in 0.500000s"));
    EXPECT_TRUE(log.contains("firing in 0.320000s"));
    EXPECT_EQ(refreshCount(), 0u);

    // This moves virtual time to 1ms before the end plus 500ms, so nothing may fire yet; 1ms more
    // fires exactly one refresh.
    queue.advance(endedAt + 499ms - queue.virtualTime());
    EXPECT_EQ(refreshCount(), 0u);
    queue.advance(1ms);
    EXPECT_EQ(refreshCount(), 1u);
    // Two more seconds bring no second refresh, so the nine later posts did not each queue their
    // own.
    queue.advance(2s);
    EXPECT_EQ(refreshCount(), 1u);
}

// Clearing the log drops the first load's start line, so the one refresh counted later comes from
// the single queued task.
TEST_F(PopoverSchedulingTest, NotificationWhileARefreshIsPendingOnlyLogs) {
    start();
    post(kCacheUpdatedNotification);
    log.clear();
    post(kDataUpdatedNotification);
    EXPECT_EQ(modelMessages(), std::vector<std::string>{"scheduleRefresh called, pending=true"});
    queue.runPending();
    EXPECT_EQ(refreshCount(), 1u);
}

// If the cooldown were measured on this wall clock, the time since the last end would be an hour
// negative and the wait an hour longer; the test requires the refresh within 500ms.
TEST_F(PopoverSchedulingTest, WallClockSetBackDoesNotStretchTheCooldown) {
    start();
    endScheduledRefresh();
    clock.setNow(clock.now() - 1h);
    post(kCacheUpdatedNotification);
    queue.advance(500ms);
    EXPECT_EQ(refreshCount(), 1u);
}

// The post runs on another thread, yet no refresh happens there: one task is queued, and the
// refresh runs only when the main queue is run.
TEST_F(PopoverSchedulingTest, NotificationFromAnotherThreadRefreshesOnTheMainThread) {
    start();
    log.clear();
    std::thread poster([this] { post(kCacheUpdatedNotification); });
    poster.join();
    EXPECT_EQ(refreshCount(), 0u);
    EXPECT_EQ(queue.pendingCount(), 1u);
    queue.runPending();
    EXPECT_EQ(refreshCount(), 1u);
}

// A ready version is set before start, and the local update-availability observer is expected to
// be registered.
TEST_F(PopoverSchedulingTest, ReleasedModelLeavesNoRegistrationAndIgnoresPosts) {
    readyVersion = "1.0";
    start();
    EXPECT_TRUE(observer.token(kCacheUpdatedNotification).has_value());
    EXPECT_EQ(local.observerCount(PopoverViewModel::kUpdateAvailabilityChanged), 1u);
    std::weak_ptr<PopoverViewModel> weak = model;
    model.reset();
    // Nothing else may hold the model, or it would not expire on reset.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(observer.token(kCacheUpdatedNotification).has_value());
    EXPECT_FALSE(observer.token(kDataUpdatedNotification).has_value());
    EXPECT_TRUE(registry.names().empty());
    EXPECT_EQ(local.observerCount(PopoverViewModel::kUpdateAvailabilityChanged), 0u);
    local.post(PopoverViewModel::kUpdateAvailabilityChanged);
    post(kCacheUpdatedNotification);
    // Neither the local post nor the Darwin post queues any task once the model is gone.
    EXPECT_EQ(queue.runPending(), 0u);
}

// The post queues a task while the model is alive; after the release that task still runs but must
// log no refresh.
TEST_F(PopoverSchedulingTest, TasksQueuedBeforeTheReleaseDoNothing) {
    start();
    log.clear();
    post(kCacheUpdatedNotification);
    model.reset();
    queue.runPending();
    EXPECT_EQ(refreshCount(), 0u);
}

TEST_F(PopoverSchedulingTest, UpdateAvailabilityPostsAreReadOnceAndUnchangedVersionsPublishNothing) {
    start();
    int published = 0;
    auto subscription = model->updateReadyVersion.subscribe([&](const auto&) { ++published; });
    // Subscribing calls the handler once with the current value, so the counter is reset.
    published = 0;
    readyVersion = "2.0";
    // A post on the main thread is read at once: the new version is visible without running the
    // queue.
    local.post(PopoverViewModel::kUpdateAvailabilityChanged);
    EXPECT_EQ(*model->updateReadyVersion, "2.0");
    EXPECT_EQ(published, 1);
    // The same version again publishes nothing.
    local.post(PopoverViewModel::kUpdateAvailabilityChanged);
    EXPECT_EQ(published, 1);

    // A post from another thread is queued. The provider is cleared before the queue runs, so the
    // nullopt result shows the version is read on the main queue, not when the post is made.
    std::thread poster([this] { local.post(PopoverViewModel::kUpdateAvailabilityChanged); });
    poster.join();
    readyVersion.reset();
    queue.runPending();
    EXPECT_EQ(*model->updateReadyVersion, std::nullopt);
}

// No queue run follows creation, so every value checked here is set at construction and isLoading
// is still true.
TEST_F(PopoverSchedulingTest, StartsFromTheStoredBannerStateAndTheKeychain) {
    defaults.setBool(PopoverViewModel::kConnectCellDismissedKey, true);
    defaults.setString(PopoverViewModel::kUpdateBannerDismissedVersionKey, "1.2");
    readyVersion = "1.3";
    keychain->putItem(KeychainManager::oauthTokenQuery(), R"({"refreshToken":"r"})");
    auto given = dependencies();
    // With the provider removed, the test expects the stored OAuth item to make the model
    // cloud-connected, even though the fixture's flag is false.
    given.cloudConnectedProvider = nullptr;
    writeContainer();
    model = PopoverViewModel::create(std::move(given));
    EXPECT_TRUE(*model->connectCellDismissed);
    EXPECT_EQ(*model->updateBannerDismissedVersion, "1.2");
    EXPECT_EQ(*model->updateReadyVersion, "1.3");
    EXPECT_TRUE(*model->isCloudConnected);
    EXPECT_EQ(*model->focus, FocusRegion::search());
    EXPECT_TRUE(*model->isLoading);
}

// Only the built app's resources give grouping. A script that throws on load, a missing directory
// and no path all leave the model ungrouped, and none of them is reported as a read failure.
TEST_F(PopoverSchedulingTest, GroupingScriptThatFailsLeavesTheModelUngrouped) {
    const std::pair<std::optional<std::filesystem::path>, bool> cases[] = {
        {buildDirectory() / "Quorvane.app/Contents/Resources", true},
        {groupingScripts("throws-on-load"), false},
        {dir.path() / "no-such-directory", false},
        {std::nullopt, false},
    };
    for (const auto& [resources, grouped] : cases) {
        auto given = dependencies();
        given.groupingResources = resources;
        // Each case replaces the model through a fresh start, which writes the container and runs
        // the first refresh.
        start(std::move(given));
        EXPECT_EQ(model->hasGrouping(), grouped) << resources.value_or("none");
        EXPECT_EQ(*model->readFailure, std::nullopt);
    }
}

}  // namespace
}  // namespace quorvane::testing
