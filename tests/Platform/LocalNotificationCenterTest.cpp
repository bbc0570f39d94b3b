/*
 * Checks that observers of a name are called synchronously, in registration order, on whichever
 * thread posts it. Each addObserver returns a Token whose destruction, move-out or cancel ends the
 * registration, even in the middle of a post. A Token may also outlive its center, after which it
 * is inactive.
 */
#include "Platform/LocalNotificationCenter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

TEST(LocalNotificationCenterTest, PostsReachTheNamesObserversInOrderOnThePostingThread) {
    LocalNotificationCenter center;
    std::vector<std::string> calls;
    std::thread::id thread;
    auto first = center.addObserver("a", [&] { calls.push_back("first"); });
    auto second = center.addObserver("a", [&] {
        calls.push_back("second");
        thread = std::this_thread::get_id();
    });
    auto other = center.addObserver("b", [&] { calls.push_back("other"); });
    // Posting from another thread shows the callbacks run on the posting thread, not on the one
    // that registered them.
    std::thread poster([&] { center.post("a"); });
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(thread, posterId);
    // A name with no observers does nothing, and posting removes no registration.
    center.post("none");
    EXPECT_EQ(center.observerCount("a"), 2u);
}

TEST(LocalNotificationCenterTest, EndedTokensAreNotCalledEvenWithinAPost) {
    LocalNotificationCenter center;
    int calls = 0;
    std::optional<LocalNotificationCenter::Token> later;
    auto first = center.addObserver("a", [&] {
        ++calls;
        // Destroying the second token during the post must skip its observer, so calls ends at 1
        // rather than 101.
        later.reset();
    });
    later = center.addObserver("a", [&] { calls += 100; });
    center.post("a");
    EXPECT_EQ(calls, 1);
    {
        // The registration moves with the token, and destroying moved at the end of this scope
        // removes the last observer.
        LocalNotificationCenter::Token moved = std::move(first);
        EXPECT_FALSE(first.active());
        EXPECT_TRUE(moved.active());
    }
    center.post("a");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount("a"), 0u);
}

TEST(LocalNotificationCenterTest, TokenMayOutliveItsCenter) {
    LocalNotificationCenter::Token token;
    {
        LocalNotificationCenter center;
        token = center.addObserver("a", [] {});
    }
    EXPECT_FALSE(token.active());
    // Cancelling an inactive token whose center is gone must not fail.
    token.cancel();
}

}  // namespace
}  // namespace quorvane
