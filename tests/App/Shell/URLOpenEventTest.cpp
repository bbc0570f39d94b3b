/*
 * Checks the two URL predicates against tables of strings and argument vectors. isQuorvaneURL must
 * accept only well-formed absolute URLs of the program's scheme. argumentsHoldQuorvaneURL must
 * look only past the first argument.
 */
#include "App/Shell/URLOpenEvent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(URLOpenEvent, OnlyValidAbsoluteQuorvaneURLsCount) {
    // The scheme matches without regard to case, and the opaque "quorvane:open" form counts. A
    // host longer than DNS allows, a space, a bad percent escape, a non-ASCII host, a trailing
    // newline or a near-miss scheme is refused.
    const std::pair<std::string, bool> cases[] = {
        {"quorvane://x", true},
        {"quorvane://anything?x=1", true},
        {"QuorVane://x", true},
        {"quorvane:open", true},
        {"quorvane://x/" + std::string(100 * 1024, 'a'), true},
        // A host name longer than DNS allows.
        {"quorvane://" + std::string(300, 'a'), false},
        {"quorvane:;rm -rf ~", false},
        {"quorvane://a b", false},
        {"quorvane://x/%zz", false},
        {"quorvane://ü", false},
        {"quorvanex://x", false},
        {"https://example.com", false},
        {"quorvane", false},
        {"//quorvane/x", false},
        {"-quorvane://x", false},
        {"", false},
        {std::string(100 * 1024, ';'), false},
        {"quorvane://x\n", false},
    };
    for (const auto& [argument, expected] : cases) {
        // Only the first 40 characters go into a failure message, so the 100 KiB cases stay
        // readable.
        EXPECT_EQ(isQuorvaneURL(argument), expected) << argument.substr(0, 40);
    }
}

TEST(URLOpenEvent, TheProgramsOwnNameNeverCounts) {
    const char* own[] = {"quorvane://x"};
    // argv[0] is skipped even when it is itself a valid URL. A valid URL after an option counts;
    // an invalid one in the same place does not.
    EXPECT_FALSE(argumentsHoldQuorvaneURL(1, own));
    const char* later[] = {"/opt/Quorvane", "--verbose", "quorvane://x"};
    EXPECT_TRUE(argumentsHoldQuorvaneURL(3, later));
    const char* none[] = {"/opt/Quorvane", "quorvane:;rm -rf ~"};
    EXPECT_FALSE(argumentsHoldQuorvaneURL(2, none));
}

}  // namespace
}  // namespace quorvane
