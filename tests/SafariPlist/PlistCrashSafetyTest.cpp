#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/FaultInjection.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/PlistTestSupport.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

PlistValue oldRoot() {
    return dict({{"Children", list({folderItem("BAR", "Bar", {bookmark("A", "Alpha"), bookmark("B", "Beta")}),
                                    folderItem("MENU", "Menu", {bookmark("C", "Gamma")})})},
                 {"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
                 {"WebBookmarkType", str("WebBookmarkTypeList")}});
}

// The change under test; it always makes the same new file.
void change(PlistBridge& bridge) {
    bridge.moveBatch({{"A", "MENU", 0}, {"C", "BAR", 1}});
}

}  // namespace

// A writer is killed with SIGKILL at every point where a fault can be injected,
// one run per point, in order. Whatever point it dies at, Safari's file parses
// and holds exactly the old tree or the new one.
TEST(PlistCrashSafety, KilledWriterLeavesTheOldFileOrTheNewOne) {
    PipelineHarness h;
    // Every run starts from the same disk: the old file, an empty container.
    auto reset = [&] {
        h.writeRoot(oldRoot());
        std::filesystem::remove_all(h.container);
        std::filesystem::create_directories(h.container);
    };
    reset();
    const std::vector<std::string> points = faultPointsOf([&] { change(h.bridge); });
    const PlistValue newRoot = h.root();
    ASSERT_NE(newRoot, oldRoot());
    ASSERT_GE(points.size(), 10u);

    int oldSeen = 0;
    int newSeen = 0;
    for (std::size_t n = 1; n <= points.size() + 1; ++n) {
        reset();
        const int status = runKilledAtFaultPoint(n, [&] { change(h.bridge); });
        const std::string where = n <= points.size() ? points[n - 1] : "the end";
        if (n <= points.size()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
        }
        PlistValue root;
        ASSERT_NO_THROW(root = PropertyListSerialization::read(h.bytes())) << "killed at " << where;
        if (root == oldRoot()) {
            ++oldSeen;
        } else {
            EXPECT_EQ(root, newRoot) << "killed at " << where;
            ++newSeen;
        }
    }
    // The kills fell on both sides of the swap.
    EXPECT_GT(oldSeen, 3);
    EXPECT_GT(newSeen, 1);
    for (std::string_view point :
         {"plistWrite.temp.partial", "plistWrite.temp.fsync", "plistWrite.replace", "plistWrite.afterReplace",
          "plistWrite.beforeAudit", "atomicWrite.rename"}) {
        EXPECT_NE(std::find(points.begin(), points.end(), point), points.end()) << point;
    }
}
