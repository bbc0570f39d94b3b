// The join's name order ignores case under every locale the process may run
// under, the POSIX one of LANG=C, C.UTF-8 or no LANG at all included. The
// process locale is read once per process, so each setting is tried in a
// fresh run of this test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Join/SafariJoinAdapter.hpp"
#include "Platform/AtomicFile.hpp"
#include "Support/TempDir.hpp"
#include "fixture/ContainerFixture.hpp"
#include "tools/SpawnedProcess.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

constexpr const char* kChildTest = "JoinNameOrderChild.DISABLED_WritesTheOrderUnderTheProcessLocale";
constexpr const char* kContainerVariable = "QUORVANE_TEST_NAME_ORDER_CONTAINER";

json::object cloudEntry(std::string_view name, bool root) {
    json::object entry{{"name", name}, {"cloudSourceDeviceId", "device"}};
    if (root) {
        entry["isCloudSyncRoot"] = true;
    } else {
        entry["url"] = "https://" + std::string(name) + ".example/";
    }
    return entry;
}

void writeContainer(const std::filesystem::path& directory) {
    fixtures::ContainerFixture container;
    container.identity(json::object{{"localInstallId", "inst"}})
        .tree(fixtures::safariTree({}))
        .folderMetadata(json::object{{"r1", cloudEntry("beta", true)},
                                     {"r2", cloudEntry("Zeta", true)},
                                     {"r3", cloudEntry("Alpha", true)}})
        .bookmarkMetadata(json::object{{"b1", cloudEntry("B", false)}, {"b2", cloudEntry("a", false)}});
    container.writeTo(directory);
}

// The cloud root folders' names, then the cloud-only bookmarks' names, in the
// order the join gives them.
std::string joinOrder(const std::filesystem::path& directory, const std::string& locale) {
    const AppGroupManager appGroup{directory};
    const ManualClock clock;
    SafariJoinAdapter adapter(appGroup, SafariJoinAdapterOptions{&clock, locale, {}});
    std::string order;
    for (const RootFolder& root : SafariJoinAdapter::getRootFolders(adapter.getAllFolders())) {
        if (root.isCloudSyncRoot) {
            order += root.name.str() + ",";
        }
    }
    order += "|";
    for (const JoinedBookmark& bookmark : adapter.getAllBookmarks()) {
        if (bookmark.isCloudOrigin) {
            order += bookmark.name.str() + ",";
        }
    }
    return order;
}

TEST(JoinNameOrder, IsTheSameUnderThePosixLocaleAsUnderEnglish) {
    TempDir dir;
    writeContainer(dir.path());
    const std::string english = joinOrder(dir.path(), "en_US");
    EXPECT_EQ(english, "Alpha,beta,Zeta,|a,B,");
    EXPECT_EQ(joinOrder(dir.path(), "en_US_POSIX"), english);
    EXPECT_EQ(joinOrder(dir.path(), "de_DE"), english);

    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // Every variable that names a locale is dropped first; then one is set.
    const std::vector<std::string> unsetAll = {"-u", "LC_ALL",   "-u", "LC_COLLATE", "-u", "LC_MESSAGES",
                                               "-u", "LC_CTYPE", "-u", "LANG",       "-u", "LANGUAGE"};
    // LANG=C, POSIX and the rest resolve as these two do; each run costs a process start.
    const std::vector<std::string> settings = {"LANG=C.UTF-8", ""};
    for (const std::string& setting : settings) {
        SCOPED_TRACE(setting.empty() ? "no locale variable" : setting);
        std::vector<std::string> arguments = unsetAll;
        if (!setting.empty()) {
            arguments.push_back(setting);
        }
        arguments.push_back(std::string(kContainerVariable) + "=" + dir.path().string());
        arguments.push_back(self.string());
        arguments.push_back("--gtest_also_run_disabled_tests");
        arguments.push_back(std::string("--gtest_filter=") + kChildTest);
        std::filesystem::remove(dir / "order.txt");
        tools::SpawnedProcess child("/usr/bin/env", tools::SpawnedProcess::Options{
                                                        arguments, {}, dir / "child.err", dir / "child.out"});
        ASSERT_TRUE(child.started());
        child.closeInput();
        EXPECT_EQ(child.wait(60s), 0) << dir.read("child.out");
        EXPECT_EQ(dir.read("order.txt"), english);
    }
}

// Run only as the child of the test above, in a process of its own.
TEST(JoinNameOrderChild, DISABLED_WritesTheOrderUnderTheProcessLocale) {
    const char* directory = std::getenv(kContainerVariable);
    ASSERT_NE(directory, nullptr);
    ASSERT_TRUE(
        writeFileAtomically(std::filesystem::path(directory) / "order.txt", joinOrder(directory, "")));
}

}  // namespace
}  // namespace quorvane
