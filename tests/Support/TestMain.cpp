#include <gtest/gtest.h>

#include "Platform/TestHost.hpp"

int main(int argc, char** argv) {
    // The test binaries are the only test hosts; production code never guesses it.
    quorvane::TestHost::setActive(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
