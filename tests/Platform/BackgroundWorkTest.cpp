/*
 * Checks two ways of running work off the calling thread. startInBackground's future waits for the
 * work even when dropped unread. startDetached's result must be readable before the values that
 * the work returned are torn down.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "Platform/BackgroundWork.hpp"

using namespace quorvane;

TEST(BackgroundWork, RunsOnAnotherThreadAndADroppedFutureWaitsForIt) {
    auto work = startInBackground([] { return std::this_thread::get_id(); });
    EXPECT_NE(work.get(), std::this_thread::get_id());

    bool done = false;
    {
        auto dropped = startInBackground([&done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done = true;
        });
    }
    // Destroying the dropped future blocked until the sleeping work had set done.
    EXPECT_TRUE(done);
}

TEST(BackgroundWork, ADetachedResultComesBeforeTheTeardown) {
    std::promise<void> mayTearDown;
    std::shared_future<void> allowed = mayTearDown.get_future().share();
    // Shared: the detached thread may still be inside set_value() when the test ends.
    auto tornDown = std::make_shared<std::promise<void>>();
    // Blocks its teardown until allowed, then reports it.
    struct Leftover {
        std::shared_future<void> allowed;
        std::shared_ptr<std::promise<void>> done;
        Leftover(std::shared_future<void> a, std::shared_ptr<std::promise<void>> d)
            : allowed(std::move(a)), done(std::move(d)) {}
        Leftover(Leftover&& other) noexcept = default;
        ~Leftover() {
            // Only the object never moved from still holds done, since a defaulted move empties
            // the shared_ptr, so exactly one teardown waits and reports.
            if (done != nullptr) {
                allowed.wait();
                done->set_value();
            }
        }
    };
    auto result = startDetached([&] { return std::pair(42, Leftover(allowed, tornDown)); });
    const ResultAwaited awaited(result);
    // get must return 42 while the Leftover is still blocked in its destructor; if it waited for
    // that teardown, this call would never return.
    EXPECT_EQ(result.get(), 42);
    mayTearDown.set_value();
    // Waits for the detached thread to finish the teardown before the test's locals go.
    tornDown->get_future().wait();
}
