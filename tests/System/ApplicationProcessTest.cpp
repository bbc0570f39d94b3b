// The real application and extension executables, over a container and a
// bookmarks file of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ApplicationProcess;
using quorvane::testing::ExtensionProcess;
using quorvane::testing::TempDir;

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ApplicationProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(container());
        const std::string bytes =
            PropertyListSerialization::write(tools::BookmarkFileGenerator(40, 7).generate());
        ASSERT_TRUE(writeFileAtomically(bookmarks(), bytes));
    }

    std::filesystem::path container() const { return dir / "container"; }
    std::filesystem::path bookmarks() const { return dir / "Bookmarks.plist"; }
    // ApplicationProcess keeps the application's log and home beside the container.
    std::filesystem::path home() const { return dir / "container.home"; }
    std::string log() const { return readWholeFile(dir / "container.app.stderr").value_or(""); }
    bool logContains(std::string_view text) const { return log().find(text) != std::string::npos; }
    bool waitForLog(std::string_view text) const {
        return waitUntil([&] { return logContains(text); }, 10s);
    }

    // One framed request to a fresh extension process, as a browser's one-shot message.
    std::optional<json::object> ask(const json::object& request) {
        ExtensionProcess extension(container());
        extension.sendRaw(tools::nativeMessageFrame(serializeJson(request)));
        auto reply = extension.reply();
        extension.closeInput();
        auto value = reply ? parseJson(*reply) : std::nullopt;
        if (!value || !value->is_object()) {
            return std::nullopt;
        }
        return value->get_object();
    }

    bool cacheIsWritten() const { return std::filesystem::exists(container() / "bookmarks-cache.json"); }

    bool lockIsFree() const { return !SafariWebExtensionHandler::probeHostLock(container()); }

    TempDir dir;
};

TEST_F(ApplicationProcessTest, TheExtensionServesTheTreeTheApplicationRead) {
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(waitUntil([&] { return cacheIsWritten(); }, 10s)) << log();

    auto tree = ask(json::object{{"action", "getTree"}});
    ASSERT_TRUE(tree);
    const json::value expected = BookmarkNode::toJson(PlistBridge(bookmarks()).readBookmarks());
    ASSERT_NE(jsonField(*tree, "tree"), nullptr);
    EXPECT_EQ(*jsonField(*tree, "tree"), expected);
    const json::array& roots = jsonField(*tree, "tree")->as_array();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(jsonString(roots[0].as_object(), "id"), "root____");

    // An hour without edits: the cache's own time is old, but the running
    // application holds its lock, so access is still granted.
    AppGroupManager gateway(container());
    auto cache = gateway.readJSON("bookmarks-cache.json");
    ASSERT_TRUE(cache);
    (*cache)["timestamp"] = *jsonInt(*cache, "timestamp") - 3'600'000;
    ASSERT_TRUE(gateway.writeJSON("bookmarks-cache.json", *cache));
    auto permission = ask(json::object{{"action", "checkPermission"}});
    ASSERT_TRUE(permission);
    EXPECT_EQ(jsonBool(*permission, "granted"), true) << serializeJson(*permission);

    ASSERT_TRUE(app.signal(SIGTERM));
    EXPECT_EQ(app.wait(10s), 0);
    EXPECT_TRUE(logContains("BookmarkSyncEngine stopped")) << log();
    EXPECT_TRUE(lockIsFree());

    auto afterQuit = ask(json::object{{"action", "checkPermission"}});
    ASSERT_TRUE(afterQuit);
    EXPECT_EQ(jsonBool(*afterQuit, "granted"), false) << serializeJson(*afterQuit);
}

TEST_F(ApplicationProcessTest, ASecondLaunchLeavesAndTheFirstKeepsItsLock) {
    ApplicationProcess first(container(), bookmarks());
    ASSERT_TRUE(waitForLog("BookmarkSyncEngine starting")) << log();

    ApplicationProcess second(container(), bookmarks());
    EXPECT_EQ(second.wait(10s), 0) << log();
    // Both write into one log: one start, one duplicate.
    auto count = [&](std::string_view text) {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Quorvane is already running; exiting this duplicate launch."), 1u);
    EXPECT_EQ(count("BookmarkSyncEngine starting"), 1u);

    EXPECT_FALSE(first.wait(0ms));
    EXPECT_FALSE(lockIsFree());
}

TEST_F(ApplicationProcessTest, AProbeHammeringTheLockNeverMakesALaunchQuit) {
    std::atomic<bool> stop{false};
    const std::filesystem::path lock = container() / "host.lock";
    { std::ofstream(lock).flush(); }
    std::thread probe([&] {
        // What the extension does for every message that asks whether the application runs.
        while (!stop) {
            int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    ::flock(fd, LOCK_UN);
                }
                ::close(fd);
            }
        }
    });
    ApplicationProcess app(container(), bookmarks());
    const bool started = waitForLog("BookmarkSyncEngine starting");
    stop = true;
    probe.join();
    EXPECT_TRUE(started) << log();
    EXPECT_FALSE(logContains("already running"));
}

TEST_F(ApplicationProcessTest, InstalledBrowsersLearnWhereTheExtensionIs) {
    const std::filesystem::path home = this->home();
    std::filesystem::create_directories(home / ".mozilla");
    ApplicationProcess app(container(), bookmarks());
    const std::filesystem::path manifest =
        home / ".mozilla/native-messaging-hosts/app.quorvane.quorvane.extension.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(manifest); }, 10s)) << log();
    auto value = parseJson(readWholeFile(manifest).value_or(""));
    ASSERT_TRUE(value && value->is_object());
    EXPECT_EQ(
        jsonString(value->get_object(), "path"),
        std::filesystem::canonical(tools::bundledExtension(quorvane::testing::buildDirectory())).string());
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

// A new user's home as Debian 12's firefox-esr lays it out: the profile under
// the config home and no ~/.mozilla; beside it a Chromium profile, which this
// build (no chrome-extension:// origin) gives no manifest.
TEST_F(ApplicationProcessTest, TodaysFirefoxFindsTheHostAndChromiumGetsNoEmptyManifest) {
    const std::filesystem::path home = this->home();
    std::filesystem::create_directories(home / ".config/mozilla/firefox/k3x9q2.default-esr");
    std::filesystem::create_directories(home / ".config/chromium/Default");
    ApplicationProcess app(container(), bookmarks());
    const std::filesystem::path manifest =
        home / ".mozilla/native-messaging-hosts/app.quorvane.quorvane.extension.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(manifest); }, 10s)) << log();
    ASSERT_TRUE(waitForLog("QUORVANE_ALLOWED_ORIGINS")) << log();
    EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium/NativeMessagingHosts")) << log();
}

// Hidden temporary files of ours, as a write killed midway leaves them, go at
// start-up; look-alikes stay, and a duplicate launch touches none of them.
TEST_F(ApplicationProcessTest, StartUpClearsWhatAKilledWriteLeftAndADuplicateLaunchNothing) {
    const std::vector<std::filesystem::path> leftovers = {
        container() / ".qv-tmp-bookmarks-cache.json-Xy12Zw",
        container() / "bookmarks-backups/.draft-6F9619FF-8B86-D011-B42D-00C04FC964FF",
        dir / ".Bookmarks.plist.new-6F9619FF-8B86-D011-B42D-00C04FC964FF",
    };
    const std::vector<std::filesystem::path> lookAlikes = {
        dir / ".Bookmarks.plist.Hx81Qa",
        container() / "bookmarks-backups/Bookmarks-2026-01-02T03-04-05Z-0123456789abcdef.plist",
    };
    auto place = [&](const std::vector<std::filesystem::path>& files) {
        for (const auto& file : files) {
            std::filesystem::create_directories(file.parent_path());
            ASSERT_TRUE(writeFileAtomically(file, file.filename().string()));
        }
    };
    place(leftovers);
    place(lookAlikes);

    ApplicationProcess first(container(), bookmarks());
    ASSERT_TRUE(first.waitUntilReady()) << log();
    for (const auto& file : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    for (const auto& file : lookAlikes) {
        EXPECT_EQ(readWholeFile(file), file.filename().string()) << file;
    }

    place(leftovers);
    ApplicationProcess second(container(), bookmarks());
    EXPECT_EQ(second.wait(10s), 0) << log();
    for (const auto& file : leftovers) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}

TEST_F(ApplicationProcessTest, TheLockDiesWithTheApplicationAndNoChildCanInheritIt) {
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(waitForLog("BookmarkSyncEngine starting")) << log();

    // Every descriptor of host.lock in the application is close-on-exec, so a
    // browser or opener it starts can never keep the lock.
    bool found = false;
    const auto fdDirectory = std::filesystem::path("/proc") / std::to_string(app.pid()) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fdDirectory)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != container() / "host.lock") {
            continue;
        }
        found = true;
        std::ifstream info(std::filesystem::path("/proc") / std::to_string(app.pid()) / "fdinfo" /
                           entry.path().filename());
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << flags;
    }
    EXPECT_TRUE(found);

    ASSERT_TRUE(app.signal(SIGKILL));
    app.wait(10s);
    EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace quorvane
