#include <gtest/gtest.h>
#include <stdlib.h>

#include "Platform/Paths.hpp"

namespace quorvane {
namespace {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, BookmarksPathHonoursTheOverride) {
    {
        ScopedEnv env("QUORVANE_SAFARI_BOOKMARKS", "/tmp/x/Bookmarks.plist");
        EXPECT_EQ(safariBookmarksPath(), "/tmp/x/Bookmarks.plist");
    }
    ScopedEnv env("QUORVANE_SAFARI_BOOKMARKS", nullptr);
    EXPECT_EQ(safariBookmarksPath(), realHomeDirectory() / "Library/Safari/Bookmarks.plist");
}

TEST(Paths, GroupContainerFromOverrideThenXdg) {
    ScopedEnv container("QUORVANE_GROUP_CONTAINER", "/tmp/c");
    EXPECT_EQ(groupContainerPath(), "/tmp/c");
    ScopedEnv unset("QUORVANE_GROUP_CONTAINER", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(groupContainerPath(), "/data/group.app.quorvane.Quorvane");
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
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
        ScopedEnv xdg("XDG_DATA_HOME", xdgValue);
        EXPECT_EQ(userDataHome(), expected) << (xdgValue ? xdgValue : "(unset)");
    }
    ScopedEnv relativeHome("HOME", "someone");
    ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(userDataHome(), realHomeDirectory() / ".local/share");
}

TEST(Paths, RealHomeComesFromThePasswordDatabase) {
    ScopedEnv home("HOME", "/nowhere");
    EXPECT_FALSE(realHomeDirectory().empty());
    EXPECT_NE(realHomeDirectory(), "/nowhere");
}

}  // namespace
}  // namespace quorvane
