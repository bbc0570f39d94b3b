/*
 * Tests DesktopEntryWriter in two layers. First come its static helpers, which turn a path into an
 * Exec argument or an Icon value, or check that a MIME cache maps the URL scheme to the entry.
 * Then comes install(), which writes the .desktop entry under a temporary share/applications and
 * runs an updater program to rebuild mimeinfo.cache, reporting Written, Unchanged or Failed.
 * Modification times tell a real rewrite from a skipped one. Some tests run desktop-file-validate
 * and gio on the result, so those tools must be installed.
 */
#include "App/Install/DesktopEntryWriter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

// Each path is paired with its expected Exec argument, or nullopt when it cannot be expressed. A
// plain path goes bare, and characters such as space, ';', quotes, '$' or backslash force quotes.
// '%' is doubled whether quoted or not. An empty path, a newline, a tab, DEL or an invalid UTF-8
// byte all yield nullopt.
TEST(DesktopEntryWriter, ExecArgumentsAreQuotedAndEscapedByTheEntryRules) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/opt/Quorvane.app/Contents/MacOS/Quorvane", "/opt/Quorvane.app/Contents/MacOS/Quorvane"},
        {"/home/ann/My Apps/Quorvane", R"("/home/ann/My Apps/Quorvane")"},
        // Inside quotes " ` $ \ take a backslash; the string escape then doubles every backslash.
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a$b", R"("/a\\$b")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/a;b", R"("/a;b")"},
        {"/a'b", R"("/a'b")"},
        {"/100%", "/100%%"},
        {"/100% sure", R"("/100%% sure")"},
        {"/Müller/Quorvane", "/Müller/Quorvane"},
        {"", std::nullopt},
        {"/a\nb", std::nullopt},
        {"/a\tb", std::nullopt},
        {std::string("/a\x7f", 3), std::nullopt},
        {"/a\xff", std::nullopt},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(DesktopEntryWriter::execArgument(argument), expected) << argument;
    }
}

// The icon path is built by replacing the MacOS/<executable> tail of an absolute
// .app/Contents/MacOS path with Resources/ plus the fixed icon file name. For example,
// /opt/Quorvane.app/Contents/MacOS/Quorvane becomes
// /opt/Quorvane.app/Contents/Resources/app.quorvane.Quorvane.png. A relative path, a path missing
// .app or MacOS, or a path with a control or invalid UTF-8 byte gives nullopt.
TEST(DesktopEntryWriter, TheIconIsTheBundlesOwnByItsAbsolutePath) {
    const std::pair<std::filesystem::path, std::optional<std::string>> cases[] = {
        {"/opt/Quorvane.app/Contents/MacOS/Quorvane",
         "/opt/Quorvane.app/Contents/Resources/app.quorvane.Quorvane.png"},
        {"/home/ann/My Apps/Q.app/Contents/MacOS/Quorvane",
         "/home/ann/My Apps/Q.app/Contents/Resources/app.quorvane.Quorvane.png"},
        // A string value: only the backslash is escaped; "%", quotes and "$" stay.
        {R"(/a\b %x "$y"/Q.app/Contents/MacOS/Quorvane)",
         R"(/a\\b %x "$y"/Q.app/Contents/Resources/app.quorvane.Quorvane.png)"},
        // Outside a bundle there is no icon to name.
        {"/opt/Quorvane", std::nullopt},
        {"/opt/bin/Contents/Quorvane", std::nullopt},
        {"Quorvane.app/Contents/MacOS/Quorvane", std::nullopt},
        {"/a\nb/Q.app/Contents/MacOS/Quorvane", std::nullopt},
        {"/a\xff/Q.app/Contents/MacOS/Quorvane", std::nullopt},
    };
    for (const auto& [executable, expected] : cases) {
        EXPECT_EQ(DesktopEntryWriter::iconValue(executable), expected) << executable;
    }
}

// The build draws the icon into the bundle that the entries name.
TEST(DesktopEntryWriter, TheBuiltBundleHoldsTheIconTheEntriesName) {
    // Reads the icon from the real build tree rather than a temp dir, so this test depends on the
    // build having produced the bundle; a missing file reads as empty and fails the size check.
    const auto icon =
        testing::buildDirectory() / "Quorvane.app/Contents/Resources" / DesktopEntryWriter::kIconFileName;
    const std::string bytes = readWholeFile(icon).value_or("");
    // More than 24 bytes guarantees that both compared ranges, bytes 0 to 7 and 16 to 23, lie
    // inside the file.
    ASSERT_GT(bytes.size(), 24u) << icon;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The header's width and height, big-endian: 256 by 256.
    EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));
}

// The cache must map exactly x-scheme-handler/quorvane to a semicolon-separated list holding the
// exact entry name. The name's place in the list, the [MIME Cache] heading and a trailing ';' or
// newline do not matter. A longer scheme, another MIME type, a suffixed name or empty text all
// give false.
TEST(DesktopEntryWriter, TheCacheMustSendTheSchemeToThisEntry) {
    const std::pair<const char*, bool> cases[] = {
        {"[MIME Cache]\nx-scheme-handler/quorvane=app.quorvane.Quorvane.desktop;\n", true},
        {"[MIME Cache]\nx-scheme-handler/quorvane=other.desktop;app.quorvane.Quorvane.desktop;\n", true},
        {"x-scheme-handler/quorvane=app.quorvane.Quorvane.desktop", true},
        {"[MIME Cache]\nx-scheme-handler/quorvane=other.desktop;\n", false},
        {"[MIME Cache]\nx-scheme-handler/quorvanex=app.quorvane.Quorvane.desktop;\n", false},
        {"[MIME Cache]\ntext/plain=app.quorvane.Quorvane.desktop;\n", false},
        {"x-scheme-handler/quorvane=app.quorvane.Quorvane.desktop.bak;\n", false},
        {"", false},
    };
    for (const auto& [cache, expected] : cases) {
        EXPECT_EQ(DesktopEntryWriter::cacheNamesEntry(cache), expected) << cache;
    }
}

// Each test gets a fresh temp dir whose share/applications is where install writes. writer()
// defaults to an absolute bundle path and the real update-desktop-database, and tests override
// either to provoke the other outcomes.
class DesktopEntryInstallTest : public ::testing::Test {
  protected:
    std::filesystem::path applications() const { return dir / "share/applications"; }
    std::filesystem::path entry() const { return applications() / "app.quorvane.Quorvane.desktop"; }
    std::filesystem::path cache() const { return applications() / "mimeinfo.cache"; }
    DesktopEntryWriter writer(
        const std::filesystem::path& executable = "/opt/Quorvane.app/Contents/MacOS/Quorvane",
        std::string updater = "update-desktop-database") const {
        return DesktopEntryWriter(applications(), executable, std::move(updater));
    }
    // Dated an hour back, so a rewrite cannot hide within the clock's resolution.
    void backdate(const std::filesystem::path& file) const {
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - 1h);
    }

    TempDir dir;
};

// The Exec line ends with %u so the launcher hands over the opened link as a single URL. The entry
// must be mode 0644 and pass desktop-file-validate, and the cache produced by the updater must
// name the entry.
TEST_F(DesktopEntryInstallTest, AFreshHomeGetsAValidEntryAndACacheThatNamesIt) {
    EXPECT_EQ(writer().install(), DesktopEntryWriter::Outcome::Written);
    const std::string text = readWholeFile(entry()).value_or("");
    EXPECT_NE(text.find("\nExec=/opt/Quorvane.app/Contents/MacOS/Quorvane %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quorvane;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=/opt/Quorvane.app/Contents/Resources/app.quorvane.Quorvane.png\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(DesktopEntryWriter::cacheNamesEntry(readWholeFile(cache()).value_or("")));
    struct stat info {};
    ASSERT_EQ(::stat(entry().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(runProgram({"desktop-file-validate", entry().string()}, 10s), 0);
}

// Both files are backdated an hour first, so an unchanged install that nonetheless touched either
// of them would show a new time.
TEST_F(DesktopEntryInstallTest, AnEntryIsRewrittenOnlyWhenItsBytesChange) {
    ASSERT_EQ(writer().install(), DesktopEntryWriter::Outcome::Written);
    backdate(entry());
    backdate(cache());
    const auto entryTime = std::filesystem::last_write_time(entry());
    const auto cacheTime = std::filesystem::last_write_time(cache());

    // Same executable gives identical bytes, so neither the entry nor the cache is touched and the
    // result is Unchanged.
    EXPECT_EQ(writer().install(), DesktopEntryWriter::Outcome::Unchanged);
    EXPECT_EQ(std::filesystem::last_write_time(entry()), entryTime);
    EXPECT_EQ(std::filesystem::last_write_time(cache()), cacheTime);

    // The bundle moved: a new entry, and the cache is rebuilt for it.
    EXPECT_EQ(writer("/home/ann/Applications/Quorvane.app/Contents/MacOS/Quorvane").install(),
              DesktopEntryWriter::Outcome::Written);
    EXPECT_NE(std::filesystem::last_write_time(entry()), entryTime);
    EXPECT_NE(readWholeFile(entry()).value_or("").find("/home/ann/Applications/"), std::string::npos);
    EXPECT_NE(std::filesystem::last_write_time(cache()), cacheTime);
}

// Deleting only the cache makes the next install rebuild it. The result is Written even though the
// entry's time is untouched, so Written also covers work done on the cache alone.
TEST_F(DesktopEntryInstallTest, ACacheThatMissesTheEntryIsRebuiltAndTheEntryKept) {
    ASSERT_EQ(writer().install(), DesktopEntryWriter::Outcome::Written);
    backdate(entry());
    const auto entryTime = std::filesystem::last_write_time(entry());
    std::filesystem::remove(cache());
    EXPECT_EQ(writer().install(), DesktopEntryWriter::Outcome::Written);
    EXPECT_EQ(std::filesystem::last_write_time(entry()), entryTime);
    EXPECT_TRUE(DesktopEntryWriter::cacheNamesEntry(readWholeFile(cache()).value_or("")));
}

// One LogCapture spans all three failures, so each expected message must be counted exactly once
// across the whole test.
TEST_F(DesktopEntryInstallTest, FailuresAreLoggedAndLeaveNothingHalfDone) {
    LogCapture capture;
    // A relative program would be looked for on the PATH of whoever opens a link.
    EXPECT_EQ(writer("Quorvane.app/Contents/MacOS/Quorvane").install(), DesktopEntryWriter::Outcome::Failed);
    // A relative executable fails before anything is created, not even the applications directory.
    EXPECT_FALSE(std::filesystem::exists(applications()));

    // Without its cache updater the entry is written but cannot be found by scheme.
    EXPECT_EQ(writer("/opt/Quorvane", (dir / "no-such-updater").string()).install(),
              DesktopEntryWriter::Outcome::Failed);
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_FALSE(std::filesystem::exists(cache()));
    EXPECT_EQ(capture.count("Could not refresh the desktop's MIME cache"), 1u);

    // A directory where the entry belongs.
    std::filesystem::remove(entry());
    // A non-empty directory at the entry's path makes the write fail. The directory must survive,
    // and the loop below checks that no file with the atomic-write temporary prefix was left
    // behind.
    std::filesystem::create_directories(entry() / "x");
    EXPECT_EQ(writer().install(), DesktopEntryWriter::Outcome::Failed);
    EXPECT_TRUE(std::filesystem::is_directory(entry() / "x"));
    EXPECT_EQ(capture.count("Could not write the desktop entry app.quorvane.Quorvane.desktop"), 1u);
    for (const auto& file : std::filesystem::directory_iterator(applications())) {
        EXPECT_FALSE(file.path().filename().string().starts_with(kAtomicTempPrefix)) << file.path();
    }
}

// The desktop's own launcher reads the Exec line back: whatever the bundle's
// path holds, the program it starts is exactly the bundle's, and the link is
// exactly one argument.
TEST_F(DesktopEntryInstallTest, TheDesktopsLauncherStartsTheBundleAtAHostilePath) {
    // ("%" is left to the table above: the desktop's library looks for the
    // program before it undoes the doubled "%%".)
    const std::filesystem::path folder =
        dir / R"(My Apps $HOME `id` "x" \y (it's);here)" / "Quorvane.app/Contents/MacOS";
    // The folder name packs '$', backticks, both kinds of quote, a backslash, parentheses and ';',
    // each special to Exec quoting or to a shell. It also sits inside a .app bundle, so an Icon
    // line is written as well.
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "Quorvane";
    const std::filesystem::path record = dir / "arguments";
    {
        // The script writes $0 and each argument on its own line to a .tmp file and then moves it
        // into place, so the poll below never sees a half-written record.
        std::ofstream script(program);
        script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
               << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    // owner_all gives the owner execute permission as well as read and write, so the launcher can
    // run the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ASSERT_EQ(writer(program).install(), DesktopEntryWriter::Outcome::Written);
    // The icon's path holds a backslash too, escaped as a string value.
    EXPECT_NE(readWholeFile(entry()).value_or("").find(R"(\\y (it's);here/Quorvane.app/Contents/Resources/)"),
              std::string::npos);
    EXPECT_EQ(runProgram({"desktop-file-validate", entry().string()}, 10s), 0);

    // The link carries ';', spaces, '~' and $(...), so any shell reinterpretation would change it
    // or split it into several arguments.
    const std::string link = "quorvane://x?y=1;rm -rf ~ $(id)";
    ASSERT_EQ(runProgram({"gio", "launch", entry().string(), link}, 10s), 0);
    // gio launch can return before the program has run, so this polls up to 1000 times at 5 ms,
    // about five seconds, for the record to appear.
    for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    // Exactly two lines: the program path as $0 and the link as one untouched argument.
    EXPECT_EQ(readWholeFile(record), program.string() + "\n" + link + "\n");
}

}  // namespace
}  // namespace quorvane
