/*
 * Tests how paths are chosen from the environment and the system. The Safari bookmarks path, the
 * group container and the user data home each prefer an override or an absolute XDG value and
 * otherwise fall back to the home directory. The real home comes from the password database and
 * ignores HOME. The private runtime directory is created 0700 under a runtime directory that
 * belongs to the user alone, or else under the temporary directory with the uid in its name.
 * Anything found there that is a link, has a wider mode, belongs to someone else or is not a
 * directory is refused with nothing in its place. ScopedEnv sets a variable for its scope, and
 * nullptr unsets it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Support/ScopedEnv.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::ScopedEnv;

TEST(Paths, BookmarksPathHonoursTheOverride) {
    {
        ScopedEnv env("QUORVANE_SAFARI_BOOKMARKS", "/tmp/x/Bookmarks.plist");
        EXPECT_EQ(safariBookmarksPath(), "/tmp/x/Bookmarks.plist");
    }
    ScopedEnv env("QUORVANE_SAFARI_BOOKMARKS", nullptr);
    // With the override unset, the path is built from realHomeDirectory rather than from HOME.
    EXPECT_EQ(safariBookmarksPath(), realHomeDirectory() / "Library/Safari/Bookmarks.plist");
}

TEST(Paths, GroupContainerFromOverrideThenXdg) {
    ScopedEnv container("QUORVANE_GROUP_CONTAINER", "/tmp/c");
    EXPECT_EQ(groupContainerPath(), "/tmp/c");
    ScopedEnv unset("QUORVANE_GROUP_CONTAINER", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    // Once the override is unset, XDG_DATA_HOME supplies the parent of the container name.
    EXPECT_EQ(groupContainerPath(), "/data/group.app.quorvane.Quorvane");
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    // With neither set, an absolute HOME is used as given, through .local/share.
    EXPECT_EQ(groupContainerPath(), "/home/someone/.local/share/group.app.quorvane.Quorvane");
}

TEST(Paths, DataHomeTakesOnlyAnAbsoluteXdgValue) {
    ScopedEnv home("HOME", "/home/someone");
    const std::pair<const char*, const char*> cases[] = {
        {"/data", "/data"},
        {"relative/data", "/home/someone/.local/share"},
        {"", "/home/someone/.local/share"},
        {nullptr, "/home/someone/.local/share"},
    };
    for (const auto& [xdgValue, expected] : cases) {
        // Each case gets its own ScopedEnv for that iteration; nullptr unsets the variable, shown
        // as "(unset)".
        ScopedEnv xdg("XDG_DATA_HOME", xdgValue);
        EXPECT_EQ(userDataHome(), expected) << (xdgValue ? xdgValue : "(unset)");
    }
    ScopedEnv relativeHome("HOME", "someone");
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    // A relative HOME is not used; the data home then comes from realHomeDirectory.
    EXPECT_EQ(userDataHome(), realHomeDirectory() / ".local/share");
}

TEST(Paths, RealHomeComesFromThePasswordDatabase) {
    ScopedEnv home("HOME", "/nowhere");
    EXPECT_FALSE(realHomeDirectory().empty());
    // HOME points elsewhere, yet the result differs from it, so the value comes from the password
    // database.
    EXPECT_NE(realHomeDirectory(), "/nowhere");
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // Keeps the permission bits plus setuid, setgid and sticky, so an extra special bit would also
    // fail a 0700 comparison.
    return info.st_mode & 07777;
}

// Without a container, files of ours go to a directory of the user's own:
// under the runtime directory when it is plainly the user's, else under the
// temporary directory, made 0700.
TEST(Paths, APrivateRuntimeDirectoryIsTheUsersOwn) {
    testing::TempDir runtime;
    testing::TempDir tmp;
    ::chmod(runtime.path().c_str(), 0700);
    const unsigned uid = ::geteuid();
    const std::filesystem::path fallback = tmp / ("app.quorvane.Quorvane-" + std::to_string(uid));

    // The runtime directory is 0700 and owned by this user, so the subdirectory is made inside it
    // with mode 0700.
    EXPECT_EQ(privateRuntimeDirectory(runtime.path().string(), tmp.path(), uid),
              runtime / "app.quorvane.Quorvane");
    EXPECT_EQ(modeOf(runtime / "app.quorvane.Quorvane"), 0700u);
    // A second call reuses the existing subdirectory and never touches the temporary-directory
    // fallback.
    EXPECT_EQ(privateRuntimeDirectory(runtime.path().string(), tmp.path(), uid),
              runtime / "app.quorvane.Quorvane");
    EXPECT_FALSE(std::filesystem::exists(fallback));

    // A runtime directory that is missing, relative or open to others is not used.
    EXPECT_EQ(privateRuntimeDirectory(std::nullopt, tmp.path(), uid), fallback);
    EXPECT_EQ(modeOf(fallback), 0700u);
    EXPECT_EQ(privateRuntimeDirectory("relative/run", tmp.path(), uid), fallback);
    ::chmod(runtime.path().c_str(), 0770);
    // Mode 0770 lets the group in, so the runtime directory is passed over.
    EXPECT_EQ(privateRuntimeDirectory(runtime.path().string(), tmp.path(), uid), fallback);
    ::chmod(runtime.path().c_str(), 0700);
    // Only root may hand the directory to another owner; afterwards it is given back to root for
    // the rest of the test.
    if (uid == 0) {
        ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(privateRuntimeDirectory(runtime.path().string(), tmp.path(), uid), fallback);
        ASSERT_EQ(::chown(runtime.path().c_str(), 0, 0), 0);
    }

    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv temporary("TMPDIR", tmp.path().c_str());
    // The no-argument form reads XDG_RUNTIME_DIR and TMPDIR from the environment.
    EXPECT_EQ(privateRuntimeDirectory(), tmp / ("app.quorvane.Quorvane-" + std::to_string(uid)));
}

// What others may have put at the known name in the temporary directory is
// refused, never followed, tightened or taken over.
TEST(Paths, APrivateRuntimeDirectoryRefusesWhatOthersCouldHavePlanted) {
    const unsigned uid = ::geteuid();
    const std::string name = "app.quorvane.Quorvane-" + std::to_string(uid);
    // A single capture spans all four blocks, and contains searches everything logged so far.
    LogCapture log;
    {
        testing::TempDir tmp;
        std::filesystem::create_directory(tmp / "elsewhere");
        std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / name);
        EXPECT_EQ(privateRuntimeDirectory(std::nullopt, tmp.path(), uid), std::nullopt);
        // The link is left where it is, and nothing is created at the place it points to.
        EXPECT_TRUE(std::filesystem::is_symlink(tmp / name));
        EXPECT_TRUE(log.contains("Not using the directory \"" + (tmp / name).string() + "\": it is a link"));
    }
    {
        testing::TempDir tmp;
        std::filesystem::create_directory(tmp / name);
        ::chmod((tmp / name).c_str(), 0777);
        EXPECT_EQ(privateRuntimeDirectory(std::nullopt, tmp.path(), uid), std::nullopt);
        // The refused directory keeps its 0777 mode: it is not tightened.
        EXPECT_EQ(modeOf(tmp / name), 0777u);
        EXPECT_TRUE(log.contains("its mode is 0777, not 0700"));
    }
    {
        // A directory of this process's user at another user's name.
        testing::TempDir tmp;
        const std::string theirs = "app.quorvane.Quorvane-" + std::to_string(uid + 1);
        std::filesystem::create_directory(tmp / theirs);
        ::chmod((tmp / theirs).c_str(), 0700);
        // The directory belongs to this process's user but is looked up for uid + 1, so ownership
        // does not match the name.
        EXPECT_EQ(privateRuntimeDirectory(std::nullopt, tmp.path(), uid + 1), std::nullopt);
        EXPECT_TRUE(log.contains("it belongs to user " + std::to_string(uid)));
    }
    {
        testing::TempDir tmp;
        tmp.write(name, "");
        // A regular file at the name is refused just like a directory.
        EXPECT_EQ(privateRuntimeDirectory(std::nullopt, tmp.path(), uid), std::nullopt);
    }
}

}  // namespace
}  // namespace quorvane
