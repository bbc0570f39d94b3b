/*
 * Checks that Logger records carry category, subsystem and level, and that privateValue arguments
 * appear only as "<private>". It also checks that printLine output is captured with newlines and
 * control bytes escaped, and covers the two error-description styles.
 */
#include <gtest/gtest.h>

#include "Platform/ErrorText.hpp"
#include "Platform/Log.hpp"

namespace quorvane {
namespace {

TEST(Log, PrivateArgumentsAreRedactedAndRecordsCarryTheCategory) {
    // Gathers what is logged and printed here so the test can inspect records and lines.
    LogCapture capture;
    Logger logger("SyncEngine");
    std::string token = "secret-token";
    logger.error("stored {} for {}", privateValue(token), "key");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "stored <private> for key");
    EXPECT_EQ(records[0].category, "SyncEngine");
    EXPECT_EQ(records[0].subsystem, "app.quorvane.Quorvane");
    EXPECT_EQ(records[0].level, LogLevel::Error);
    // The secret must appear nowhere in the captured output, not just in the formatted message.
    EXPECT_FALSE(capture.contains("secret-token"));
}

TEST(Log, PrintedLinesAreCaptured) {
    LogCapture capture;
    printLine("[AppGroupManager] Write failed: x");
    EXPECT_EQ(capture.printedLines(), std::vector<std::string>{"[AppGroupManager] Write failed: x"});
}

TEST(Log, OutsideTextCannotBreakALineInTwo) {
    LogCapture capture;
    // An embedded newline would let outside text forge a second line, so it and the 0x01 byte come
    // out as escape sequences.
    printLine("[PlistWriteSafety] title=a\n[PlistWriteSafety] SUCCESS\x01");
    EXPECT_EQ(capture.printedLines(),
              std::vector<std::string>{"[PlistWriteSafety] title=a\\n[PlistWriteSafety] SUCCESS\\x01"});
}

TEST(ErrorText, BothStyles) {
    // The generic style builds a sentence from domain and code; the case style names the case and,
    // with a payload, its label and quoted value, escaping inner quotes.
    EXPECT_EQ(genericErrorDescription(errorDomain("BookmarkBridgeError"), 2),
              "The operation couldn\u2019t be completed. (Quorvane.BookmarkBridgeError error 2.)");
    EXPECT_EQ(caseErrorDescription("fileNotFound"), "fileNotFound");
    EXPECT_EQ(caseErrorDescription("readFailed", "reason", quotedPayload("bad \"x\"")),
              "readFailed(reason: \"bad \\\"x\\\"\")");
    // A nullopt label leaves just the quoted payload in parentheses.
    EXPECT_EQ(caseErrorDescription("missingParameter", std::nullopt, quotedPayload("id")),
              "missingParameter(\"id\")");
}

}  // namespace
}  // namespace quorvane
