/*
 * Tests Published<T>. Subscribing calls the handler at once with the current value and then on
 * every assignment or set, even with an equal value. A subscription stops being called once it is
 * destroyed or cancelled, and moving it keeps it live. A handler may drop subscriptions during a
 * round, which skips them; a subscription may outlive its property; and a nested assignment runs a
 * full round of its own.
 */
#include "Popover/Published.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(PublishedTest, SubscriberGetsCurrentValueThenEveryAssignmentEvenWhenEqual) {
    Published<int> value(3);
    std::vector<int> seen;
    auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
    value = 3;
    value = 4;
    value.set(4);
    EXPECT_EQ(seen, (std::vector<int>{3, 3, 4, 4}));
    EXPECT_EQ(*value, 4);
}

TEST(PublishedTest, EndedSubscriptionsAreNotCalled) {
    Published<std::string> value;
    int calls = 0;
    {
        auto subscription = value.subscribe([&](const std::string&) { ++calls; });
        Subscription moved = std::move(subscription);
        // Only the moved-to subscription is live; it counts the empty value at subscribe time and
        // "a", so calls ends at 2, and "b" reaches no one.
        value = "a";
    }
    value = "b";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST(PublishedTest, HandlerMayDropItsOwnAndLaterSubscriptions) {
    Published<int> value;
    std::optional<Subscription> first;
    std::optional<Subscription> second;
    std::vector<std::string> calls;
    first = value.subscribe([&](const int& v) {
        calls.push_back("first " + std::to_string(v));
        if (v == 1) {
            // Dropping second during the round for 1 means second never sees 1.
            first.reset();
            second.reset();
        }
    });
    second = value.subscribe([&](const int& v) { calls.push_back("second " + std::to_string(v)); });
    value = 1;
    value = 2;
    EXPECT_EQ(calls, (std::vector<std::string>{"first 0", "second 0", "first 1"}));
}

TEST(PublishedTest, SubscriptionOutlivesProperty) {
    Subscription subscription;
    {
        Published<int> value;
        subscription = value.subscribe([](const int&) {});
    }
    subscription.cancel();
}

TEST(PublishedTest, NestedAssignmentRunsItsOwnRound) {
    Published<int> value;
    std::vector<int> later;
    auto first = value.subscribe([&](const int& v) {
        if (v == 1) {
            value = 2;
        }
    });
    auto second = value.subscribe([&](const int& v) { later.push_back(v); });
    value = 1;
    // Subscribing second gives 0. Assigning 1 lets first assign 2, whose nested round hands 2 to
    // second; the outer round then resumes with the current value, so second gets 2 again rather
    // than 1.
    EXPECT_EQ(later, (std::vector<int>{0, 2, 2}));
}

}  // namespace
}  // namespace quorvane
