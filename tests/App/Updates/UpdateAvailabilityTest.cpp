/*
 * Tests the ready-version record. Each fixture builds a private notification center, a record that
 * posts on it, and an observer that counts posts, so a test can check exactly when
 * kDidChangeNotification fires. The tests cover posting only on a real change, a clear that spares
 * a staged update, which handler install prefers, and the process-wide shared record and center.
 */
#include "App/Updates/UpdateAvailability.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

class UpdateAvailabilityTest : public ::testing::Test {
  protected:
    LocalNotificationCenter center;
    UpdateAvailability record{center};
    int posts = 0;
    // The observer is registered in the member initializer, which runs after center and record
    // exist because members initialize in declaration order.
    LocalNotificationCenter::Token token =
        center.addObserver(UpdateAvailability::kDidChangeNotification, [this] { ++posts; });
};

TEST_F(UpdateAvailabilityTest, OnlyChangesOfTheVersionPost) {
    // Each pair is a version to set and the running post count expected after it. Setting nil on
    // nil, or "1.0" twice, leaves the count unchanged, so the six steps give three posts.
    const std::pair<std::optional<std::string>, int> steps[] = {
        {std::nullopt, 0}, {"1.0", 1}, {"1.0", 1}, {"1.1", 2}, {std::nullopt, 3}, {std::nullopt, 3},
    };
    for (const auto& [version, expected] : steps) {
        record.setReadyVersion(version);
        EXPECT_EQ(record.readyVersion(), version);
        EXPECT_EQ(posts, expected) << version.value_or("nil");
    }
}

TEST_F(UpdateAvailabilityTest, ClearUnlessStagedKeepsAStagedUpdate) {
    record.clearUnlessStaged();
    EXPECT_EQ(posts, 0);
    record.setReadyVersion("2.0");
    // Any non-null staged handler counts as staged, so the next clear keeps "2.0" and posts
    // nothing.
    record.stagedInstallHandler = [] {};
    record.clearUnlessStaged();
    EXPECT_EQ(record.readyVersion(), "2.0");
    EXPECT_EQ(posts, 1);
    record.stagedInstallHandler = nullptr;
    record.clearUnlessStaged();
    EXPECT_EQ(record.readyVersion(), std::nullopt);
    EXPECT_EQ(posts, 2);
}

TEST_F(UpdateAvailabilityTest, InstallPrefersTheStagedUpdate) {
    std::vector<std::string> calls;
    // No handler is set yet; the test expects this call to record nothing and not crash.
    record.install();
    record.installHandler = [&] { calls.push_back("check"); };
    record.install();
    record.stagedInstallHandler = [&] { calls.push_back("staged"); };
    record.install();
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "staged"}));
}

TEST_F(UpdateAvailabilityTest, SharedRecordPostsOnTheSharedCenter) {
    int sharedPosts = 0;
    auto shared = LocalNotificationCenter::shared().addObserver(UpdateAvailability::kDidChangeNotification,
                                                                [&] { ++sharedPosts; });
    // Two real changes, "9.9" and then back to nil, each post once on the shared center.
    UpdateAvailability::shared().setReadyVersion("9.9");
    UpdateAvailability::shared().setReadyVersion(std::nullopt);
    EXPECT_EQ(sharedPosts, 2);
}

}  // namespace
}  // namespace quorvane
