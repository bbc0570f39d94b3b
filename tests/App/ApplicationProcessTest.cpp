// The real application and extension executables, over a container and a
// bookmarks file of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::TempDir;

// Each test gets a fresh TempDir with a container directory and a generated bookmarks plist, and
// launch and ask pass the same environment built from those two paths, so the application and each
// extension process work over one container.
class ApplicationProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(container());
        const std::string bytes =
            PropertyListSerialization::write(tools::BookmarkFileGenerator(40, 7).generate());
        // An ASSERT in SetUp stops the test before any process starts if the bookmarks file could
        // not be written.
        ASSERT_TRUE(writeFileAtomically(bookmarks(), bytes));
    }

    std::filesystem::path container() const { return dir / "container"; }
    std::filesystem::path bookmarks() const { return dir / "Bookmarks.plist"; }

    // The log file is named per launch, so a test that starts two applications keeps their output
    // apart.
    std::unique_ptr<ChildProcess> launch(const std::string& name) {
        return std::make_unique<ChildProcess>(quorvane::testing::applicationExecutable(), std::vector<std::string>{},
                                              quorvane::testing::quorvaneEnvironment(container(), bookmarks()),
                                              dir / (name + ".log"));
    }

    // One framed request to a fresh extension process, as a browser's one-shot message.
    std::optional<json::object> ask(const json::object& request) {
        const std::string body = serializeJson(request);
        // The request is framed as a 4-byte length in host byte order followed by the JSON body; a
        // 20-byte body gets the prefix 20 copied straight from a uint32.
        const auto length = static_cast<std::uint32_t>(body.size());
        std::string input(4, '\0');
        std::memcpy(input.data(), &length, 4);
        dir.write("request.bin", input + body);
        ChildProcess extension(quorvane::testing::extensionExecutable(),
                               {"/tmp/manifest.json", "quorvane@app.quorvane"},
                               quorvane::testing::quorvaneEnvironment(container(), bookmarks()),
                               dir / "extension.log", dir / "request.bin", dir / "reply.bin");
        // A non-zero exit, a reply shorter than its 4-byte prefix, or a body that is not a JSON
        // object all come back as nullopt, so callers only ASSERT on presence.
        if (extension.waitForExit(10s) != 0) {
            return std::nullopt;
        }
        const std::string reply = dir.read("reply.bin");
        if (reply.size() < 4) {
            return std::nullopt;
        }
        std::uint32_t replyLength = 0;
        std::memcpy(&replyLength, reply.data(), 4);
        // substr clamps, so a prefix claiming more bytes than arrived parses only what is there.
        auto value = parseJson(std::string_view(reply).substr(4, replyLength));
        if (!value || !value->is_object()) {
            return std::nullopt;
        }
        return value->get_object();
    }

    bool cacheIsWritten() const { return std::filesystem::exists(container() / "bookmarks-cache.json"); }

    bool lockIsFree() const {
        // A missing lock file counts as free; otherwise a non-blocking exclusive flock on a new
        // descriptor succeeds only if no other open description holds it, and closing the
        // descriptor drops the probe's own lock.
        int fd = ::open((container() / "host.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return true;
        }
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    TempDir dir;
};

TEST_F(ApplicationProcessTest, TheExtensionServesTheTreeTheApplicationRead) {
    auto app = launch("app");
    // The cache file appearing is taken as the sign that the application has read the bookmarks
    // and is serving them.
    ASSERT_TRUE(quorvane::testing::waitUntil([&] { return cacheIsWritten(); }, 10s)) << app->log();

    auto tree = ask(json::object{{"action", "getTree"}});
    ASSERT_TRUE(tree);
    // The expected tree is read from the plist independently of the application, so the comparison
    // checks what the extension serves against the source file.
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

    // SIGTERM must give a clean exit 0 with the engine's stop message and a released lock;
    // afterwards the stale cache alone must deny permission.
    ASSERT_TRUE(app->signal(SIGTERM));
    EXPECT_EQ(app->waitForExit(10s), 0);
    EXPECT_NE(app->log().find("BookmarkSyncEngine stopped"), std::string::npos) << app->log();
    EXPECT_TRUE(lockIsFree());

    auto afterQuit = ask(json::object{{"action", "checkPermission"}});
    ASSERT_TRUE(afterQuit);
    EXPECT_EQ(jsonBool(*afterQuit, "granted"), false) << serializeJson(*afterQuit);
}

TEST_F(ApplicationProcessTest, ASecondLaunchLeavesAndTheFirstKeepsItsLock) {
    auto first = launch("first");
    // Waiting for the engine to start ensures the first launch holds the lock before the second
    // one begins.
    ASSERT_TRUE(first->waitForLog("BookmarkSyncEngine starting", 10s)) << first->log();

    auto second = launch("second");
    EXPECT_EQ(second->waitForExit(10s), 0) << second->log();
    EXPECT_NE(second->log().find("Quorvane is already running; exiting this duplicate launch."), std::string::npos);
    EXPECT_EQ(second->log().find("BookmarkSyncEngine starting"), std::string::npos);

    EXPECT_FALSE(first->waitForExit(0ms));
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
                // The probe holds the lock only for an instant and releases it at once; the launch
                // must not read such a brief hold as a running application.
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    ::flock(fd, LOCK_UN);
                }
                ::close(fd);
            }
        }
    });
    auto app = launch("app");
    const bool started = app->waitForLog("BookmarkSyncEngine starting", 10s);
    // The probe is stopped and joined before the EXPECTs, so the thread ends even when the start
    // was never logged.
    stop = true;
    probe.join();
    EXPECT_TRUE(started) << app->log();
    EXPECT_EQ(app->log().find("already running"), std::string::npos);
}

TEST_F(ApplicationProcessTest, InstalledBrowsersLearnWhereTheExtensionIs) {
    const std::filesystem::path home = dir / "container-home";
    // Only .mozilla is created; the test expects a manifest under it and no .config directory, so
    // a browser whose directory is absent gets nothing.
    std::filesystem::create_directories(home / ".mozilla");
    auto app = launch("app");
    const std::filesystem::path manifest = home / ".mozilla/native-messaging-hosts/app.quorvane.quorvane.extension.json";
    ASSERT_TRUE(quorvane::testing::waitUntil([&] { return std::filesystem::exists(manifest); }, 10s)) << app->log();
    auto value = parseJson(readWholeFile(manifest).value_or(""));
    ASSERT_TRUE(value && value->is_object());
    // Both sides are canonical, so a symlinked build path still compares equal.
    EXPECT_EQ(jsonString(value->get_object(), "path"),
              std::filesystem::canonical(quorvane::testing::extensionExecutable()).string());
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(ApplicationProcessTest, TheLockDiesWithTheApplicationAndNoChildCanInheritIt) {
    auto app = launch("app");
    ASSERT_TRUE(app->waitForLog("BookmarkSyncEngine starting", 10s)) << app->log();

    // Every descriptor of host.lock in the application is close-on-exec, so a
    // browser or opener it starts can never keep the lock.
    bool found = false;
    const auto fdDirectory = std::filesystem::path("/proc") / std::to_string(app->pid()) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fdDirectory)) {
        std::error_code error;
        // The error_code overload keeps a descriptor that closes during the scan from throwing;
        // its empty result simply does not match.
        if (std::filesystem::read_symlink(entry.path(), error) != container() / "host.lock") {
            continue;
        }
        found = true;
        std::ifstream info(std::filesystem::path("/proc") / std::to_string(app->pid()) / "fdinfo" /
                           entry.path().filename());
        std::string key, flags;
        // fdinfo is read as key and value pairs up to "flags:", whose value is octal, hence base 8
        // in stoul.
        while (info >> key >> flags && key != "flags:") {
        }
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << flags;
    }
    EXPECT_TRUE(found);

    // SIGKILL gives the application no chance to unlock, so the lock is free afterwards only
    // because the kernel drops a flock when the last descriptor closes at process death.
    ASSERT_TRUE(app->signal(SIGKILL));
    app->waitForExit(10s);
    EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace quorvane
