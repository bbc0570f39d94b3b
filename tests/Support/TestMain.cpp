#include <gtest/gtest.h>

#include "Platform/TestHost.hpp"
#include "Support/ChildRole.hpp"

int main(int argc, char** argv) {
    // The test binaries are the only test hosts; production code never guesses it.
    quorvane::TestHost::setActive(true);
    // Started again by a test to run one of its roles as a process of its own.
    if (const auto status = quorvane::testing::ChildRole::runIfAsked(argc, argv)) {
        return *status;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
