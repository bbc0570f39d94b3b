#include <gtest/gtest.h>

#include <thread>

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
    EXPECT_TRUE(done);
}
