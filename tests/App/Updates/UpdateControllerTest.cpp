/*
 * Tests the controller that sits between an updater and the app's ready-version record. A fake
 * updater is made through the factory the controller receives, and the tests use a manual main
 * queue and a private availability record. The fake reports its can-check state through a stored
 * observer, so the tests can fire change notifications by hand. Other tests check which delegate
 * callbacks set or clear the ready version, and that a staged update survives attention and
 * session end. Separate suites check the dotted version comparison and feed parsing.
 */
#include <gtest/gtest.h>

#include "App/Updates/UpdateController.hpp"
#include "App/Updates/UpdateFeed.hpp"
#include "App/Updates/UpdateVersion.hpp"

namespace quorvane {
namespace {

struct FakeUpdater final : Updating {
    bool updatesItself() const override { return true; }
    bool canCheckForUpdates() const override { return canCheck; }
    void onCanCheckForUpdatesChanged(std::function<void()> o) override { observer = std::move(o); }
    void checkForUpdates() override { ++userChecks; }
    bool automaticallyChecksForUpdates() const override { return checks; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { checks = enabled; }
    bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { downloads = enabled; }

    // Changes the flag and then calls the stored observer, the way a real updater notifies on each
    // change.
    void setCanCheck(bool value) {
        canCheck = value;
        if (observer) {
            observer();
        }
    }

    bool canCheck = false;
    bool checks = true;
    bool downloads = false;
    int userChecks = 0;
    std::function<void()> observer;
};

class UpdateControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue adopts this thread before anything is posted. The staged-update test relies on
        // queued tasks running only when runPending is called.
        queue.adoptCurrentThread();
        postsToken = center.addObserver(UpdateAvailability::kDidChangeNotification, [this] { ++posts; });
    }

    // The factory records the start flag it receives and keeps a raw pointer to the fake. That
    // pointer is valid only while the controller owns the returned unique_ptr.
    std::unique_ptr<UpdateController> make(bool starting) {
        return std::make_unique<UpdateController>(
            starting,
            [this](UpdaterDelegate&, bool start) {
                started = start;
                auto updater = std::make_unique<FakeUpdater>();
                fake = updater.get();
                return updater;
            },
            queue, availability);
    }

    // Builds an UpdateItem with only displayVersion filled in.
    static UpdateItem item(const std::string& display) {
        UpdateItem result;
        result.displayVersion = display;
        return result;
    }

    ManualMainQueue queue;
    LocalNotificationCenter center;
    UpdateAvailability availability{center};
    LocalNotificationCenter::Token postsToken;
    FakeUpdater* fake = nullptr;
    bool started = false;
    int posts = 0;
};

TEST_F(UpdateControllerTest, MirrorsWhetherACheckCanStart) {
    auto controller = make(true);
    EXPECT_TRUE(started);
    EXPECT_FALSE(controller->canCheckForUpdates());
    int changes = 0;
    controller->onCanCheckForUpdatesChanged([&] { ++changes; });
    fake->setCanCheck(true);
    EXPECT_TRUE(controller->canCheckForUpdates());
    fake->setCanCheck(false);
    EXPECT_FALSE(controller->canCheckForUpdates());
    // Two setCanCheck calls give two change callbacks, including the one that goes back to false.
    EXPECT_EQ(changes, 2);

    controller->setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(controller->automaticallyDownloadsUpdates());
    controller->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
}

TEST_F(UpdateControllerTest, InstallHandlerStartsAUserCheckWhileTheControllerLives) {
    auto controller = make(true);
    ASSERT_TRUE(availability.installHandler);
    // The handler reaches the fake's checkForUpdates, which counts as one user check.
    availability.installHandler();
    EXPECT_EQ(fake->userChecks, 1);
    controller.reset();
    // The fake was destroyed with the controller. The test only expects the handler it left behind
    // to do nothing here.
    availability.installHandler();  // the controller is gone: nothing happens
}

TEST_F(UpdateControllerTest, WithoutStartingTheUpdaterNoInstallHandlerIsSet) {
    auto controller = make(false);
    EXPECT_FALSE(started);
    EXPECT_FALSE(availability.installHandler);
}

TEST_F(UpdateControllerTest, OnlyAQuietScheduledUpdateSetsTheReadyVersion) {
    auto controller = make(true);
    EXPECT_TRUE(controller->allowsGentleReminders());
    // The scheduled update is expected to be shown only when immediateFocus is true.
    EXPECT_TRUE(controller->shouldDriverShowScheduledUpdate(item("1.6"), true));
    EXPECT_FALSE(controller->shouldDriverShowScheduledUpdate(item("1.6"), false));

    // Neither a user-initiated session nor one where the driver handles showing sets the ready
    // version, so posts stays at 0.
    controller->onDriverWillShowUpdate(false, item("1.6"), {true});  // the user's own check
    controller->onDriverWillShowUpdate(true, item("1.6"), {false});  // the driver shows it
    EXPECT_FALSE(availability.readyVersion());
    EXPECT_EQ(posts, 0);

    // A scheduled update that is not user-initiated and not shown by the driver becomes the ready
    // version "1.6" and posts once.
    controller->onDriverWillShowUpdate(false, item("1.6"), {false});
    EXPECT_EQ(availability.readyVersion(), "1.6");
    EXPECT_EQ(posts, 1);
    controller->onUpdateAttention(item("1.6"));
    EXPECT_FALSE(availability.readyVersion());
    EXPECT_EQ(posts, 2);
    controller->onUpdateSessionEnd();  // already nil: nothing posted
    EXPECT_EQ(posts, 2);
}

TEST_F(UpdateControllerTest, AStagedUpdateSurvivesAttentionAndSessionEnd) {
    auto controller = make(true);
    int installs = 0;
    // Returning true accepts the staging. The ready version is set by a task posted to the queue,
    // so it stays unset until runPending.
    EXPECT_TRUE(controller->onUpdateStagedForQuit(item("1.7"), [&] { ++installs; }));
    EXPECT_FALSE(availability.readyVersion());  // set by a main-thread task
    queue.runPending();
    EXPECT_EQ(availability.readyVersion(), "1.7");
    ASSERT_TRUE(availability.stagedInstallHandler);
    int before = posts;
    // With a staged install handler present, neither callback clears "1.7", and neither posts.
    controller->onUpdateAttention(item("1.7"));
    controller->onUpdateSessionEnd();
    EXPECT_EQ(availability.readyVersion(), "1.7");
    EXPECT_EQ(posts, before);
    availability.stagedInstallHandler();
    EXPECT_EQ(installs, 1);
}

// Works on the fixture's record directly, with no controller involved.
TEST_F(UpdateControllerTest, AvailabilityPostsOnlyOnChange) {
    availability.setReadyVersion(std::nullopt);
    EXPECT_EQ(posts, 0);
    availability.setReadyVersion("1.6");
    availability.setReadyVersion("1.6");
    EXPECT_EQ(posts, 1);
    availability.setReadyVersion("1.7");
    EXPECT_EQ(posts, 2);
    // No staged handler is set here, so the first clear drops "1.7" and posts. The second clear
    // finds nil and posts nothing.
    availability.clearUnlessStaged();
    EXPECT_EQ(posts, 3);
    availability.clearUnlessStaged();
    EXPECT_EQ(posts, 3);
}

TEST(UpdateVersion, ComparesDottedBuildNumbers) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> result;
    };
    // std::nullopt marks inputs the comparison rejects: a non-numeric part, an empty part, a minus
    // sign, or a twenty-digit component. Missing trailing parts count as zero, so "1.2" equals
    // "1.2.0". Parts compare as numbers, so "1.10" is above "1.9".
    for (const Case& c : std::vector<Case>{{"5", "6", -1},
                                           {"6", "5", 1},
                                           {"1.2", "1.2.0", 0},
                                           {"1.10", "1.9", 1},
                                           {"1.2.3", "1.3", -1},
                                           {"1.a", "1", std::nullopt},
                                           {"1..2", "1", std::nullopt},
                                           {"", "1", std::nullopt},
                                           {"-1", "1", std::nullopt},
                                           {"99999999999999999999", "1", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareDottedVersions(c.a, c.b), c.result);
    }
}

TEST(UpdateFeed, PicksTheNewestWellFormedHttpsItemAboveTheRunningVersion) {
    // Only the "7" item is expected to pass. The others use http, a zero or huge length, a
    // non-numeric version, or no signature; "junk" is not an object; and "4" is below the running
    // "5".
    std::string feed = R"({"items":[
        {"version":"7","url":"https://x/7.tgz","length":10,"ed25519":"s","displayVersion":"1.7","notes":"n"},
        {"version":"9","url":"http://x/9.tgz","length":10,"ed25519":"s"},
        {"version":"8","url":"https://x/8.tgz","length":0,"ed25519":"s"},
        {"version":"8","url":"https://x/8.tgz","length":999999999999,"ed25519":"s"},
        {"version":"8b","url":"https://x/8.tgz","length":10,"ed25519":"s"},
        {"version":"8","url":"https://x/8.tgz","length":10},
        "junk",
        {"version":"4","url":"https://x/4.tgz","length":10,"ed25519":"s"}]})";
    auto item = newestUpdate(feed, "5");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->version, "7");
    EXPECT_EQ(item->displayVersion, "1.7");
    EXPECT_EQ(item->notes, "n");
    // With "7" running, no valid item is newer, so nothing is returned.
    EXPECT_FALSE(newestUpdate(feed, "7"));

    std::string error;
    // A top-level array instead of an object, and an input one byte over kMaxFeedBytes, both fail
    // and fill in the error text.
    EXPECT_FALSE(newestUpdate("[]", "5", &error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(newestUpdate(std::string(kMaxFeedBytes + 1, ' '), "5", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace quorvane
