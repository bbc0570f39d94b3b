/*
 * Tests the install flow that offers to move a running bundle into the per-user Applications
 * folder. The fixture builds a bundle under a temporary Downloads folder, points HOME and the data
 * home at the temporary tree, and injects recording hooks through MoveToApplications::Environment.
 * These hooks are a scripted dialog runner, a relaunch recorder, a terminate counter, a manual
 * clock and Qt's trash. Tests then check the offer, the copy through a hidden staging bundle,
 * cleanup after failure or a kill, and the cases where no offer is made. The last test runs a
 * helper binary to check that a relaunch starts its target without a shell.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <cstdlib>

#include "App/AppTestSupport.hpp"
#include "App/Install/MoveToApplications.hpp"
#include "App/Shell/BundleLeftovers.hpp"
#include "Platform/FaultInjection.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::RecordingModalRunner;
using testing::TempDir;

// Returns permission bits plus the setuid, setgid and sticky bits, using lstat so a symlink
// reports its own mode; a failed lstat leaves the zeroed struct and yields 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class MoveToApplicationsTest : public ::testing::Test {
  protected:
    // The environment is saved before being overwritten, so TearDown can restore or unset each
    // variable exactly as it was.
    void SetUp() override {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "container");
        // The desktop's Trash follows the data home.
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // Every test starts with a fresh source bundle at the Downloads path.
        makeBundle(source());
    }
    // Restoring the environment, clearing any fault hook and closing held lock descriptors keeps
    // one test's state from reaching the next.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        FaultInjection::clearHook();
        for (int fd : locks) {
            ::close(fd);
        }
    }

    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path source() const { return dir / "Downloads/Quorvane 2.app"; }
    std::filesystem::path target() const { return home() / "Applications/Quorvane.app"; }
    // The hidden staging name carries the process id, 4242 here, matching the default processId
    // given to mover.
    std::filesystem::path staging() const { return home() / "Applications/.Quorvane-staging-4242.app"; }

    // Gives the bundle an executable script, a 0644 plist, a 0750 directory and a relative
    // symlink, so tests can check that modes and links survive the copy.
    static void makeBundle(const std::filesystem::path& bundle) {
        testing::writeScript(bundle / "Contents/MacOS/Quorvane", "exit 0\n");
        std::filesystem::create_directories(bundle / "Contents/Resources");
        writeFileAtomically(bundle / "Contents/Info.plist", "<plist/>", nullptr, 0644);
        std::filesystem::create_symlink("../Info.plist", bundle / "Contents/Resources/Info link");
        ::chmod((bundle / "Contents/Resources").c_str(), 0750);
    }

    // homeSeen may differ from the real home, for example by going through a symlink, to test how
    // paths are compared. Relaunch always reports success, and terminate only counts calls.
    MoveToApplications mover(std::optional<std::filesystem::path> bundle,
                             const std::filesystem::path& homeSeen, pid_t processId = 4242) {
        MoveToApplications::Environment environment;
        environment.bundlePath = std::move(bundle);
        environment.home = homeSeen;
        environment.container = dir / "container";
        environment.processId = processId;
        environment.runner = &runner;
        environment.relaunch = [this](const std::filesystem::path& executable) {
            relaunched.push_back(executable);
            return true;
        };
        environment.terminate = [this] { ++terminated; };
        environment.moveToTrash = [](const std::filesystem::path& path) {
            return QFile::moveToTrash(QString::fromStdString(path.string()));
        };
        environment.clock = &clock;
        return MoveToApplications(std::move(environment));
    }

    TempDir dir;
    // By default the runner answers with the first button, the "Move to Applications" choice.
    RecordingModalRunner runner{{ModalRunner::kFirstButton}};
    std::vector<std::filesystem::path> relaunched;
    int terminated = 0;
    ManualClock clock;
    // Descriptors holding flocks that TearDown closes, which releases the locks.
    std::vector<int> locks;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(MoveToApplicationsTest, TheBundleLandsWholeAndTheSourceGoesToTheTrash) {
    // An older installed copy is replaced.
    makeBundle(target());
    dir.write("home/Applications/Quorvane.app/old-only", "old");
    LogCapture log;
    // A true result means start-up should stop, because the app is relaunching from the new
    // location.
    EXPECT_TRUE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));

    ASSERT_EQ(runner.shown.size(), 1u);
    EXPECT_EQ(runner.shown[0].messageText, "Move Quorvane to Applications?");
    EXPECT_EQ(runner.shown[0].buttons, (std::vector<std::string>{"Move to Applications", "Not Now"}));
    // No escape button is set, so Escape does not pick either answer.
    EXPECT_EQ(runner.shown[0].escapeButton, std::nullopt);

    EXPECT_EQ(modeOf(target() / "Contents/MacOS/Quorvane"), 0755u);
    EXPECT_EQ(modeOf(target() / "Contents/Info.plist"), 0644u);
    EXPECT_EQ(modeOf(target() / "Contents/Resources"), 0750u);
    EXPECT_TRUE(std::filesystem::is_symlink(target() / "Contents/Resources/Info link"));
    EXPECT_EQ(std::filesystem::read_symlink(target() / "Contents/Resources/Info link"), "../Info.plist");
    // The file that existed only in the old copy is gone, so the target was replaced whole and not
    // merged.
    EXPECT_FALSE(std::filesystem::exists(target() / "old-only"));
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_FALSE(std::filesystem::exists(source()));
    // QFile::moveToTrash follows XDG_DATA_HOME, so the trashed source appears under
    // data/Trash/files with its original name.
    EXPECT_TRUE(std::filesystem::exists(dir / "data/Trash/files/Quorvane 2.app/Contents/MacOS/Quorvane"));

    EXPECT_TRUE(log.contains("Move to Applications: moved to " + target().string() + "; relaunching"));
    EXPECT_EQ(relaunched, (std::vector<std::filesystem::path>{target() / "Contents/MacOS/Quorvane"}));
    EXPECT_EQ(terminated, 1);
}

TEST_F(MoveToApplicationsTest, FailuresLeaveNoStagingCopyAndKeepRunning) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a FIFO in the source", [&] { ASSERT_EQ(::mkfifo((source() / "Contents/pipe").c_str(), 0600), 0); }},
        {"placement fails",
         [] {
             // The hook returns EXDEV only at the placement point and 0 elsewhere, so copying
             // succeeds and the final step fails.
             FaultInjection::setHook(
                 [](std::string_view point) { return point == "moveToApplications.place" ? EXDEV : 0; });
         }},
    };
    for (const auto& c : cases) {
        c.arrange();
        // A fresh accepting runner for each case, so every case answers the offer again.
        RecordingModalRunner accept({ModalRunner::kFirstButton});
        runner = accept;
        LogCapture log;
        EXPECT_FALSE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate"))) << c.name;
        EXPECT_TRUE(log.contains("Move to Applications failed: ")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(staging())) << c.name;
        EXPECT_FALSE(std::filesystem::exists(target())) << c.name;
        EXPECT_TRUE(std::filesystem::exists(source() / "Contents/MacOS/Quorvane")) << c.name;
        EXPECT_TRUE(relaunched.empty() && terminated == 0) << c.name;
        // Clearing the hook and removing the FIFO, which does nothing when it is absent, leave a
        // clean source for the next case.
        FaultInjection::clearHook();
        std::filesystem::remove(source() / "Contents/pipe");
    }
}

// A move killed while it copies leaves its hidden staging copy; the next start
// removes it once the process that made it has ended.
TEST_F(MoveToApplicationsTest, ACopyKilledMidwayIsRemovedAtTheNextStart) {
    // The copy runs in a child that is killed at a fault point, so no cleanup code in the install
    // path gets to run.
    const int status = testing::runKilledAtFaultPoint(
        2, [&] { mover(source(), home(), ::getpid()).installIntoApplications(source(), target()); });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::filesystem::path> staged;
    for (const auto& entry : std::filesystem::directory_iterator(target().parent_path())) {
        staged.push_back(entry.path());
    }
    // The only entry in Applications is the staging copy: the target itself was never placed.
    ASSERT_EQ(staged.size(), 1u);
    const auto pid = MoveToApplications::stagingProcess(staged[0].filename().string());
    // The name encodes the child's pid, which differs from this process, so the leftover belongs
    // to a process that has ended.
    ASSERT_TRUE(pid && *pid != ::getpid()) << staged[0];
    EXPECT_TRUE(std::filesystem::exists(staged[0] / "Contents"));

    // The remover returns the paths it deleted; it is given the current pid, so a staging copy
    // named after a different, ended process qualifies.
    EXPECT_EQ(BundleLeftovers::remove(std::nullopt, target().parent_path(), ::getpid()), staged);
    EXPECT_TRUE(std::filesystem::is_empty(target().parent_path()));
    EXPECT_TRUE(std::filesystem::exists(source() / "Contents/MacOS/Quorvane"));
}

TEST_F(MoveToApplicationsTest, NoOfferWhereItWouldDoHarm) {
    // Installed already, the home reached through a symlink: /proc/self/exe
    // gives the resolved path, the home the link.
    makeBundle(target());
    std::filesystem::create_directory_symlink(home(), dir / "home-link");
    // Bundle already at the target but home seen through a link: the paths must be compared after
    // resolution, or the app would offer to move onto itself.
    EXPECT_FALSE(mover(target(), dir / "home-link").moveToApplicationsIfNeeded(Logger("AppDelegate")));
    // The reverse case: bundle path through the link, real home.
    EXPECT_FALSE(mover(dir / "home-link/Applications/Quorvane.app", home())
                     .moveToApplicationsIfNeeded(Logger("AppDelegate")));
    // Outside a bundle.
    EXPECT_FALSE(mover(std::nullopt, home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));
    EXPECT_TRUE(runner.shown.empty());
    // Installing onto itself is refused outright.
    EXPECT_THROW(mover(target(), home())
                     .installIntoApplications(dir / "home-link/Applications/Quorvane.app", target()),
                 std::system_error);
    EXPECT_TRUE(std::filesystem::exists(target() / "Contents/MacOS/Quorvane"));

    // Another instance holds the lock: start-up reports the duplicate instead.
    int other = ::open((dir / "container/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    locks.push_back(other);
    EXPECT_FALSE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));
    EXPECT_TRUE(runner.shown.empty());
}

// The default-constructed runner has no scripted answers, and the flow treats its result as a
// refusal.
TEST_F(MoveToApplicationsTest, DecliningChangesNothingAndATranslocatedSourceStays) {
    RecordingModalRunner decline;
    runner = decline;
    LogCapture log;
    EXPECT_FALSE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));
    EXPECT_TRUE(log.contains("Move to Applications: user declined (will ask again next launch)"));
    EXPECT_FALSE(std::filesystem::exists(target()));

    // A path under an AppTranslocation directory is copied from but never trashed or removed.
    const auto translocated = dir / "private/AppTranslocation/X/d/Quorvane.app";
    makeBundle(translocated);
    mover(translocated, home()).installIntoApplications(translocated, target());
    EXPECT_TRUE(std::filesystem::exists(translocated / "Contents/MacOS/Quorvane"));
    EXPECT_TRUE(std::filesystem::exists(target() / "Contents/MacOS/Quorvane"));
}

// The application quitting while the offer waits is no refusal and no
// consent: nothing moves, start-up is told to stop (the quit is under way and
// needs no second request), and the next launch offers again.
TEST_F(MoveToApplicationsTest, AQuitWhileTheOfferWaitsIsNoAnswer) {
    RecordingModalRunner quit({ModalRunner::kEndedByQuit});
    runner = quit;
    LogCapture log;
    // True stops start-up, yet no log line, relaunch or terminate follows, because the quit is
    // already in progress.
    EXPECT_TRUE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));
    EXPECT_FALSE(log.contains("Move to Applications"));
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_TRUE(std::filesystem::exists(source() / "Contents/MacOS/Quorvane"));
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(terminated, 0);

    // The quit runner had one scripted answer; a second launch shows the same offer again and now
    // returns false.
    EXPECT_FALSE(mover(source(), home()).moveToApplicationsIfNeeded(Logger("AppDelegate")));
    ASSERT_EQ(runner.shown.size(), 2u);
    EXPECT_EQ(runner.shown[1].messageText, runner.shown[0].messageText);
}

// The relauncher starts the target only after the asking process has gone,
// with nothing of it but descriptors 0-2, and never through a shell.
TEST(Relauncher, StartsTheTargetAfterTheCallerEndsWithoutAShell) {
    TempDir dir;
    // Directory names full of quotes, semicolons, command substitution and backticks; a shell
    // would run the touch commands they contain.
    const auto odd = dir / "a\"; touch pwned; \"" / "$(touch pwned2)";
    std::filesystem::create_directories(odd);
    const auto helper = testing::buildDirectory() / "tests/relaunch-helper";
    const auto target = odd / "`touch pwned3`target";
    std::filesystem::copy_file(helper, target);
    ::chmod(target.c_str(), 0755);

    // The asker runs the helper with the target path and a stamp file. It records a time in the
    // stamp, asks for the relaunch and exits.
    tools::SpawnedProcess asker(helper, {{target.string(), (dir / "stamp").string()}, {}, {}, {}});
    ASSERT_TRUE(asker.started());
    // The asker must exit cleanly before the target can start, since the relaunch waits for its
    // caller to end.
    ASSERT_EQ(asker.wait(10s), 0);
    const auto recordPath = target.string() + ".record";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The relaunched target writes a record file beside itself; this polls for up to ten seconds.
    while (!std::filesystem::exists(recordPath) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // the record is written whole
    const auto record = testing::lines(readWholeFile(recordPath).value_or(""));
    ASSERT_EQ(record.size(), 4u);
    EXPECT_EQ(record[0], "argc=1");
    EXPECT_EQ(record[1], "argv0=" + target.string());
    const long long stamp = std::stoll(readWholeFile(dir / "stamp").value_or("0"));
    // The value after the third line's eight-character label must be later than the asker's stamp,
    // so the target started after the asker.
    EXPECT_GT(std::stoll(record[2].substr(8)), stamp);
    // Only standard input, output and error were open in the relaunched process.
    EXPECT_EQ(record[3], "fds=0 1 2 ");
    // The pwned files are checked in the temporary dir, the odd dir and the working directory,
    // wherever a shell could have created them.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(odd / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
    }
}

}  // namespace
}  // namespace quorvane
