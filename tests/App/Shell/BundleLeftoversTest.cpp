/*
 * Checks that BundleLeftovers::remove deletes only hidden update and staging entries, beside the
 * installed bundle and in the per-user Applications folder, without following symbolic links, and
 * that processRuns reports a process alive until it has been reaped. The first test builds each
 * expected leftover as a folder, a link or a plain file, builds every near-miss name as a folder,
 * then compares the returned paths with the expected set and checks that kept copies, link targets
 * and installed bundles are untouched. The second forks a child that waits for a signal, kills it
 * and reaps it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "App/Shell/BundleLeftovers.hpp"
#include "Platform/AtomicFile.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

// The injected predicate reports only kRunning as running; kSelf is passed as the caller's own
// pid, and its staging folder is expected to be removed.
constexpr pid_t kRunning = 4100;
constexpr pid_t kSelf = 4200;

// Sorted, so listings taken before and after removal compare equal regardless of directory
// iteration order.
std::vector<std::string> namesIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Only our own staging names go, each as what it is; a link named like one
// goes without its target; a move whose process still runs keeps its copy.
TEST(BundleLeftovers, RemovesOnlyOurStagingNamesAndNeverFollowsALink) {
    testing::TempDir dir;
    const std::filesystem::path apps = dir / "Apps";
    const std::filesystem::path applications = dir / "home/Applications";
    const std::filesystem::path outside = dir / "outside";
    dir.write("Apps/Quorvane.app/Contents/Info.plist", "installed");
    dir.write("outside/Contents/Info.plist", "theirs");
    dir.write("home/Applications/Quorvane.app/Contents/Info.plist", "installed");

    // Each folder holds an executable and a link into outside; outside must end unchanged, which
    // shows the removal deletes the link rather than descending through it.
    auto folder = [&](const std::filesystem::path& path) {
        std::filesystem::create_directories(path / "Contents/MacOS");
        writeFileAtomically(path / "Contents/MacOS/Quorvane", "x");
        std::filesystem::create_directory_symlink(outside, path / "Contents/out");
        // A folder nobody may write to still goes.
        ::chmod((path / "Contents/MacOS").c_str(), 0555);
    };
    auto link = [&](const std::filesystem::path& path) {
        std::filesystem::create_directory_symlink(outside, path);
    };
    auto file = [&](const std::filesystem::path& path) { writeFileAtomically(path, "x"); };

    // Update names sit in the bundle's own folder with a six-character alphanumeric suffix;
    // staging names sit in the Applications folder with a pid the predicate does not report as
    // running.
    const std::vector<std::pair<std::filesystem::path, std::function<void(const std::filesystem::path&)>>>
        gone = {
            {apps / ".Quorvane.app.update-Ab12Cd", folder},
            {apps / ".Quorvane.app.update-ZZ99yy", link},
            {apps / ".Quorvane.app.update-000000", file},
            {applications / ".Quorvane-staging-4300.app", folder},
            {applications / ".Quorvane-staging-4301.app", link},
            {applications / (".Quorvane-staging-" + std::to_string(kSelf) + ".app"), folder},
        };
    // Near misses, each kept: a suffix of five or seven characters or with an underscore, no
    // leading dot, another app's name, each pattern in the other folder, the running pid, a
    // leading zero, non-digits, an empty or negative pid, and a trailing extension.
    const std::vector<std::filesystem::path> kept = {
        apps / ".Quorvane.app.update-Ab12C",
        apps / ".Quorvane.app.update-Ab12Cde",
        apps / ".Quorvane.app.update-Ab_2Cd",
        apps / "Quorvane.app.update-Ab12Cd",
        apps / ".Other.app.update-Ab12Cd",
        apps / ".Quorvane-staging-4300.app",
        applications / ".Quorvane.app.update-Ab12Cd",
        applications / (".Quorvane-staging-" + std::to_string(kRunning) + ".app"),
        applications / ".Quorvane-staging-04300.app",
        applications / ".Quorvane-staging-43x.app",
        applications / ".Quorvane-staging-.app",
        applications / ".Quorvane-staging--4300.app",
        applications / ".Quorvane-staging-4300.app.old",
    };
    for (const auto& [path, make] : gone) {
        make(path);
    }
    // Every kept path is a full folder, so the check below can read its executable back.
    for (const auto& path : kept) {
        folder(path);
    }
    const auto outsideBefore = namesIn(outside);

    // The update names are looked for in the folder that holds the bundle path; the result lists
    // the paths that were removed.
    auto removed = BundleLeftovers::remove(apps / "Quorvane.app", applications, kSelf,
                                           [](pid_t pid) { return pid == kRunning; });
    // Sorted so the comparison does not depend on the order in which remove reports them.
    std::sort(removed.begin(), removed.end());
    std::vector<std::filesystem::path> expected;
    for (const auto& [path, make] : gone) {
        expected.push_back(path);
        // symlink_status tests the entry itself; plain exists would follow a surviving link to
        // outside and report true.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& path : kept) {
        EXPECT_EQ(readWholeFile(path / "Contents/MacOS/Quorvane"), "x") << path;
    }
    EXPECT_EQ(namesIn(outside), outsideBefore);
    EXPECT_EQ(dir.read("outside/Contents/Info.plist"), "theirs");
    EXPECT_EQ(dir.read("Apps/Quorvane.app/Contents/Info.plist"), "installed");
    EXPECT_EQ(dir.read("home/Applications/Quorvane.app/Contents/Info.plist"), "installed");
    // Gives write permission back to the kept trees, which removal left read-only, so they can be
    // deleted afterwards.
    for (const auto& path : kept) {
        ::chmod((path / "Contents/MacOS").c_str(), 0755);
    }

    // Nothing to look at: nothing happens.
    EXPECT_TRUE(BundleLeftovers::remove(std::nullopt, std::nullopt, kSelf).empty());
}

TEST(BundleLeftovers, AProcessRunsUntilItHasEnded) {
    EXPECT_TRUE(BundleLeftovers::processRuns(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The child is paused in pause() and has not ended yet.
    EXPECT_TRUE(BundleLeftovers::processRuns(child));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the last check, so its pid no longer names a zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(BundleLeftovers::processRuns(child));
}

}  // namespace
}  // namespace quorvane
