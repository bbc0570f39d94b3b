/*
 * Tests ReadLoopLog, which stands between read-loop passes and a Logger and decides which outcomes
 * reach the log. Time comes from a ManualClock that the test moves to each pass's moment, and
 * LogCapture collects what was logged. failed() logs at Error level when an error begins or
 * changes, and again once a minute while it lasts. succeeded() ends the current error. fileFound()
 * logs at Info level only when the file's presence differs from the last pass, and also when the
 * file is missing on the first pass.
 */
#include "Sync/ReadLoopLog.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// What a pass reports, at a time in half seconds from the first pass.
struct Pass {
    // 0 is the first pass, and 120 is one minute after it.
    int halfSeconds;
    // An error line, or empty for a pass that ended well.
    std::string error;
};

// Passes every half second over [from, to) in half seconds, all with `error`.
std::vector<Pass> passes(int from, int to, const std::string& error) {
    // from is included and to is not, so passes(0, 119, "A") gives 119 passes at 0 to 118, the
    // last one 59 s in.
    std::vector<Pass> result;
    for (int at = from; at < to; ++at) {
        result.push_back({at, error});
    }
    return result;
}

std::vector<Pass> operator+(std::vector<Pass> a, const std::vector<Pass>& b) {
    // Joins two runs of passes so a case can describe a sequence of different outcomes.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReadLoopLog, AnErrorIsLoggedWhenItBeginsOrChangesThenOnceAMinute) {
    struct Case {
        const char* name;
        std::vector<Pass> passes;
        // When each line was logged, in half seconds.
        std::vector<int> loggedAt;
    };
    // A repeat is logged once 120 half seconds (60 s) have passed since the last line. 118 is too
    // early, 120 qualifies, and the count restarts from each logged line: 0, 120, 240, 360. Going
    // back to A after B logs again, and a success between two A runs makes the second A new.
    const Case cases[] = {
        {"an error begins", passes(0, 1, "A"), {0}},
        {"the same error for 59 s", passes(0, 119, "A"), {0}},
        {"the same error for 61 s", passes(0, 123, "A"), {0, 120}},
        {"the same error for three minutes", passes(0, 361, "A"), {0, 120, 240, 360}},
        {"the error changes", passes(0, 10, "A") + passes(10, 20, "B"), {0, 10}},
        {"the error changes and changes back",
         passes(0, 2, "A") + passes(2, 4, "B") + passes(4, 6, "A"),
         {0, 2, 4}},
        {"the error ends and comes back",
         passes(0, 10, "A") + passes(10, 12, "") + passes(12, 20, "A"),
         {0, 12}},
        {"no error", passes(0, 200, ""), {}},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        const auto start = clock.monotonicNow();
        LogCapture capture;
        Logger logger("SyncEngine");
        ReadLoopLog log(logger, clock);
        std::vector<int> loggedAt;
        for (const Pass& pass : c.passes) {
            // Moves the clock by the difference, so it stands at start plus the pass's offset
            // rather than adding up offsets.
            clock.advance(start + pass.halfSeconds * 500ms - clock.monotonicNow());
            // A pass counts as logged only if the number of records grew during it.
            const std::size_t before = capture.records().size();
            if (pass.error.empty()) {
                log.succeeded();
            } else {
                log.failed("Read loop error: " + pass.error);
            }
            if (capture.records().size() > before) {
                const LogRecord record = capture.records().back();
                EXPECT_EQ(record.level, LogLevel::Error) << c.name;
                EXPECT_EQ(record.message, "Read loop error: " + pass.error) << c.name;
                loggedAt.push_back(pass.halfSeconds);
            }
        }
        EXPECT_EQ(loggedAt, c.loggedAt) << c.name;
    }
}

TEST(ReadLoopLog, AMissingFileIsToldOnceAndSoIsItsReturn) {
    ManualClock clock;
    LogCapture capture;
    Logger logger("SyncEngine");
    ReadLoopLog log(logger, clock);
    const std::filesystem::path path = "/home/u/Library/Safari/Bookmarks.plist";
    // A first pass with the file present says nothing. Only the first false after a true, and the
    // first true after a false, are logged, which gives three messages for this sequence.
    for (bool found : {true, true, false, false, false, true, true, false}) {
        log.fileFound(found, path);
    }
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  R"(Read loop: no bookmarks file at "/home/u/Library/Safari/Bookmarks.plist")",
                  R"(Read loop: a bookmarks file is at "/home/u/Library/Safari/Bookmarks.plist" now)",
                  R"(Read loop: no bookmarks file at "/home/u/Library/Safari/Bookmarks.plist")"}));
    for (const LogRecord& record : capture.records()) {
        EXPECT_EQ(record.level, LogLevel::Info);
    }

    // A new log whose very first pass finds no file logs the missing file at once, with no earlier
    // state needed.
    ReadLoopLog fresh(logger, clock);
    capture.clear();
    fresh.fileFound(false, path);
    EXPECT_EQ(capture.count("no bookmarks file"), 1u) << "missing from the first pass";
}

}  // namespace
}  // namespace quorvane
