#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/PlistTestSupport.hpp"

using namespace quorvane;
using namespace quorvane::testing;

// A writer is killed with SIGKILL at every point where a fault can be injected,
// one run per point, in order. Whatever point it dies at, Safari's file parses
// and holds exactly the old tree or the new one.
TEST(PlistCrashSafety, KilledWriterLeavesTheOldFileOrTheNewOne) {
    PipelineHarness h;
    const std::vector<std::string> arguments{h.dir.path().string()};
    // Every run starts from the same disk: the old file, an empty container.
    auto reset = [&] {
        h.writeRoot(crashTestRoot());
        std::filesystem::remove_all(h.container);
        std::filesystem::create_directories(h.container);
    };
    reset();
    const std::vector<std::string> points = faultPointsOf(crashTestMove, arguments);
    const PlistValue newRoot = h.root();
    ASSERT_NE(newRoot, crashTestRoot());
    ASSERT_GE(points.size(), 10u);

    int oldSeen = 0;
    int newSeen = 0;
    for (std::size_t n = 1; n <= points.size() + 1; ++n) {
        reset();
        const int status = crashTestMove.runKilledAt(n, arguments);
        const std::string where = n <= points.size() ? points[n - 1] : "the end";
        if (n <= points.size()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
        }
        PlistValue root;
        ASSERT_NO_THROW(root = PropertyListSerialization::read(h.bytes())) << "killed at " << where;
        if (root == crashTestRoot()) {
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
