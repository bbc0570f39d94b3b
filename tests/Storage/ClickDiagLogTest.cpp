/*
 * Exercises the click diagnostic log end to end. detect turns a test-host flag and an optional
 * container directory into an enabled flag and a log path. formatLine and the per-event helpers
 * build the lines, and ClickDiagCapture reads back what was appended to the log file. Message text
 * is passed as a closure, so a disabled log never builds it. Later groups check escaping of
 * control characters, dropping of non-UTF-8 lines, the size cap that resets the file, recreation
 * after deletion and whole lines under concurrent writers.
 */
#include "Storage/ClickDiagLog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "Support/ClickDiagCapture.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::ClickDiagCapture;
using quorvane::testing::TempDir;

// The marker counts whether it is a regular file or a directory. A test host or a missing
// container turns the log off, and the log path is derived from the container even when the log
// stays disabled.
TEST(ClickDiagLogDetect, MarkerTestHostAndContainerDecide) {
    TempDir dir;
    std::filesystem::create_directories(dir / "with-file");
    std::filesystem::create_directories(dir / "with-dir/enable-click-diag");
    std::filesystem::create_directories(dir / "without");
    // Writes an empty file named enable-click-diag, so with-file has a regular-file marker while
    // with-dir has a directory of the same name.
    dir.write("with-file/enable-click-diag", "");
    struct Case {
        const char* name;
        bool testHost;
        std::optional<std::filesystem::path> container;
        bool enabled;
    };
    const Case cases[] = {
        {"marker file", false, dir / "with-file", true},
        {"marker directory", false, dir / "with-dir", true},
        {"no marker", false, dir / "without", false},
        {"marker in a test host", true, dir / "with-file", false},
        {"no container", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto configuration = ClickDiagLog::detect(c.testHost, c.container);
        EXPECT_EQ(configuration.enabled, c.enabled) << c.name;
        if (c.container) {
            // For example, the without case still expects <dir>/without/click-diag.log, so only
            // enabled decides whether anything gets written.
            EXPECT_EQ(configuration.logURL, *c.container / "click-diag.log") << c.name;
        } else {
            EXPECT_FALSE(configuration.logURL) << c.name;
        }
    }
}

TEST(ClickDiagLogDetect, OffInThisTestHostAndNoMessageIsBuilt) {
    // Clearing the override makes isEnabled fall back to real detection, which is expected to be
    // off because this runs inside a test host.
    ClickDiagLog::setConfigurationForTesting(std::nullopt);
    EXPECT_FALSE(ClickDiagLog::isEnabled());
    bool built = false;
    // log takes a closure rather than a string, so a disabled log never builds the text; built
    // staying false proves the closure was not called.
    ClickDiagLog::log([&] {
        built = true;
        return std::string("x");
    });
    EXPECT_FALSE(built);
}

// The layout is the timestamp, then [process name:pid], then the [CLICK-DIAG] tag, then the
// message and a trailing newline.
TEST(ClickDiagLogFormat, LineLayout) {
    EXPECT_EQ(
        ClickDiagLog::formatLine("2024-01-02T03:04:05Z", "Quorvane Extension", 42, "storageClear ENTER"),
        "2024-01-02T03:04:05Z [Quorvane Extension:42] [CLICK-DIAG] storageClear ENTER\n");

    // The capture enables logging into its own file. The live line is matched with a regex because
    // the timestamp varies, and the bracketed number must equal this process's pid.
    ClickDiagCapture capture;
    ClickDiagLog::storageClearEnter();
    const std::string content = capture.content();
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[tests_Storage:(\d+)\] \[CLICK-DIAG\] storageClear ENTER\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(content, match, line)) << content;
    EXPECT_EQ(match[1].str(), std::to_string(getpid()));
}

TEST(ClickDiagLogFormat, OperationIds) {
    // Ids are lowercase hex without leading zeros: 10 gives a, 16'777'215 (0xffffff) gives six
    // digits, and 0 gives the single digit 0.
    EXPECT_EQ(ClickDiagOperation::formatId(10), "a");
    EXPECT_EQ(ClickDiagOperation::formatId(16'777'215), "ffffff");
    EXPECT_EQ(ClickDiagOperation::formatId(0), "0");
    const std::regex hex("[0-9a-f]{1,6}");
    // 200 random draws check the same shape: one to six hex digits, with no leading zero unless
    // the id is exactly 0.
    for (int i = 0; i < 200; ++i) {
        const std::string id = ClickDiagOperation::randomId();
        EXPECT_TRUE(std::regex_match(id, hex)) << id;
        EXPECT_TRUE(id == "0" || id[0] != '0') << id;
    }
}

TEST(ClickDiagLogMessages, EveryMessageText) {
    // The manual clock fixes the elapsed time. Advancing 12'900 microseconds after the operation
    // starts shows as dt=12ms, so durations are truncated to whole milliseconds rather than
    // rounded.
    ManualClock clock;
    ClickDiagOperation op("1f", clock);
    clock.advance(std::chrono::microseconds(12'900));
    struct Case {
        std::function<void()> write;
        std::string text;
    };
    // The suffix forms append text that already carries its leading space. storageRemove and
    // storageClearEnter take no operation and so print no id.
    const std::vector<Case> cases = {
        {[&] { ClickDiagLog::modifyEnter(op, "storage_x.json"); },
         "modifyStorageValue enter id=1f filename=storage_x.json"},
        {[&] { ClickDiagLog::modifySuffix(op, " FAIL_NO_URL"); }, "modifyStorageValue id=1f FAIL_NO_URL"},
        {[&] { ClickDiagLog::modifySuffix(op, " ENCODE_FAILED"); }, "modifyStorageValue id=1f ENCODE_FAILED"},
        {[&] { ClickDiagLog::modifyWriteFailed(op, "disk full"); },
         "modifyStorageValue id=1f WRITE_FAILED err=disk full"},
        {[&] { ClickDiagLog::modifyCoordinationError(op, true, "busy"); },
         "modifyStorageValue id=1f COORD_ERR closureRan=true dt=12ms err=busy"},
        {[&] { ClickDiagLog::modifyOK(op); }, "modifyStorageValue id=1f OK dt=12ms"},
        {[&] { ClickDiagLog::modifyFailed(op, true, false); },
         "modifyStorageValue id=1f FAIL writeFailed=true encodeFailed=false dt=12ms"},
        {[&] { ClickDiagLog::modifyNoClosureRun(op); }, "modifyStorageValue id=1f NO_CLOSURE_RUN dt=12ms"},
        {[&] { ClickDiagLog::toggleStarredEnter(op, "folder-1"); },
         "AppGroupDataStore.toggleFolderStarred ENTER id=1f folderId=folder-1"},
        {[&] {
             // Keys are joined with commas inside brackets with no spaces, and an empty list gives
             // keys=[].
             ClickDiagLog::storageRemove({"a", "b"});
         },
         "storageRemove keys=[a,b]"},
        {[&] { ClickDiagLog::storageRemove({"a"}); }, "storageRemove keys=[a]"},
        {[&] { ClickDiagLog::storageRemove({}); }, "storageRemove keys=[]"},
        {[&] { ClickDiagLog::storageClearEnter(); }, "storageClear ENTER"},
        {[&] { ClickDiagLog::metadataModifyEnter(op, "?"); }, "metadataModify ENTER id=1f opType=?"},
        {[&] { ClickDiagLog::metadataModifyNotAllowed(op); }, "metadataModify id=1f FAIL allowlist"},
        {[&] { ClickDiagLog::metadataModifyMissingOperation(op); },
         "metadataModify id=1f FAIL missing-operation"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case makes messages() hold exactly the one line that case
        // wrote, without the timestamp prefix.
        ClickDiagCapture capture;
        c.write();
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.text});
    }
}

TEST(ClickDiagLogMessages, ControlCharactersInValuesStayOnOneLine) {
    ClickDiagCapture capture;
    // Newline, tab, backslash, an embedded NUL and U+0085 (given as its UTF-8 bytes) are all
    // escaped, so a key cannot start a forged log line.
    ClickDiagLog::storageRemove({"a\nforged line", std::string("b\0c", 3), "tab\tand\\", "nel\xC2\x85"});
    ClickDiagOperation op;
    // A default-constructed operation gets a random id, so the expected text reads it back through
    // op.id().
    ClickDiagLog::metadataModifyEnter(op, "x\r\x1b[2J");
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "storageRemove keys=[a\\nforged line,b\\u0000c,tab\\tand\\\\,nel\\u0085]");
    EXPECT_EQ(messages[1], "metadataModify ENTER id=" + op.id() + " opType=x\\r\\u001b[2J");
}

TEST(ClickDiagLogMessages, ALineThatIsNotUtf8IsDropped) {
    ClickDiagCapture capture;
    // The byte 0xff never appears in UTF-8, so this whole line is expected to be dropped while the
    // next line still arrives.
    ClickDiagLog::log([] { return std::string("bad \xff byte"); });
    ClickDiagLog::storageClearEnter();
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"storageClear ENTER"});
}

TEST(ClickDiagLogFile, SizeLimitAppendsAtTheLimitAndResetsAboveIt) {
    struct Case {
        std::uintmax_t size;
        bool reset;
    };
    // A file of 8'388'608 bytes (8 MiB) is still appended to, while one byte more resets the file
    // to hold only the new line. An empty file simply grows, and each appended line must add under
    // 200 bytes.
    for (const Case c : {Case{8'388'608, false}, Case{8'388'609, true}, Case{0, false}}) {
        ClickDiagCapture capture;
        capture.dir.write("click-diag.log", "");
        // resize_file pads the empty log with zero bytes up to the exact size under test.
        std::filesystem::resize_file(capture.path(), c.size);
        ClickDiagLog::storageClearEnter();
        const auto size = std::filesystem::file_size(capture.path());
        if (c.reset) {
            EXPECT_EQ(capture.messages(), std::vector<std::string>{"storageClear ENTER"}) << c.size;
        } else {
            EXPECT_GT(size, c.size) << c.size;
            EXPECT_LT(size, c.size + 200) << c.size;
        }
    }
}

TEST(ClickDiagLogFile, CreatedAgainAfterDeletionAndFailuresAreSilent) {
    ClickDiagCapture capture;
    ClickDiagLog::storageClearEnter();
    // Deleting the file between writes must not stop logging: the second write recreates it,
    // leaving exactly one line.
    std::filesystem::remove(capture.path());
    ClickDiagLog::storageClearEnter();
    EXPECT_EQ(capture.messages().size(), 1u);

    std::filesystem::remove(capture.path());
    // A directory now sits at the log path, so opening the log for append fails; the write must
    // give up quietly and leave the directory in place.
    std::filesystem::create_directories(capture.path() / "in-the-way");
    ClickDiagLog::storageClearEnter();  // nowhere to write: the line is lost, nothing else happens
    EXPECT_TRUE(std::filesystem::is_directory(capture.path()));
}

TEST(ClickDiagLogFile, ConcurrentWritersKeepEveryLineWhole) {
    ClickDiagCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Four threads each write 50 lines of 200 repeated letters. All 200 lines must
                // come back at full length, so writes from different threads never interleave
                // within a line.
                ClickDiagLog::storageRemove({std::string(200, static_cast<char>('a' + t))});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 200u);
    for (const auto& message : messages) {
        ASSERT_EQ(message.size(), std::string("storageRemove keys=[]").size() + 200) << message;
    }
}

}  // namespace
}  // namespace quorvane
