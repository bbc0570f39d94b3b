// The real application and extension executables, over a container and a
// bookmarks file of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "App/Install/DesktopEntryWriter.hpp"
#include "App/Updates/UpdateInstaller.hpp"
#include "App/Updates/Updater.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/Json.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDir.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ApplicationProcess;
using quorvane::testing::ExtensionProcess;
using quorvane::testing::PrivateBus;
using quorvane::testing::TempDir;
using quorvane::testing::waitUntil;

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
    static std::size_t occurrences(const std::string& all, std::string_view text) {
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    std::filesystem::path applications() const { return home() / ".local/share/applications"; }
    std::filesystem::path desktopEntry() const { return applications() / "app.quorvane.Quorvane.desktop"; }
    bool linksAreRegistered() const {
        return DesktopEntryWriter::cacheNamesEntry(
            readWholeFile(applications() / "mimeinfo.cache").value_or(""));
    }

    // Every file in the container with its bytes and time, but the
    // notification files that a post touches.
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> containerState() const {
        std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(container(), ignored)) {
            const std::string name = std::filesystem::relative(entry.path(), container()).string();
            // A file that went while the folder was read (a database's
            // journal) was not part of the state.
            std::error_code typeError;
            std::error_code timeError;
            const bool regular = entry.is_regular_file(typeError);
            const auto time = entry.last_write_time(timeError);
            auto bytes = regular ? readWholeFile(entry.path()) : std::nullopt;
            if (!typeError && !timeError && bytes && !name.starts_with(".notify")) {
                state[name] = {std::move(*bytes), time};
            }
        }
        return state;
    }

    // The container once the running application's first work (its first
    // refresh reads and coordinates more files after the cache is out, and
    // the desktop search index is filled after it) has come to rest: the
    // index's snapshot is there, and two looks half a second apart agree.
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> settledContainerState()
        const {
        waitUntil([&] { return std::filesystem::exists(container() / "spotlight-indexed-ids.json"); }, 10s);
        auto state = containerState();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto next = containerState();
            if (next == state) {
                break;
            }
            state = std::move(next);
        }
        return state;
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

// The signals that end a process politely: the session's termination, an
// interrupt and a hang-up (the terminal it was started from closes). Each
// ends the running application at once with status 0, its termination steps
// run and its lock let go. Started with hang-ups ignored (nohup), it outlives
// a hang-up.
TEST_F(ApplicationProcessTest, ASignalToQuitEndsItWithItsTerminationSteps) {
    const struct {
        const char* name;
        int signal;
        bool underNohup;
    } cases[] = {{"SIGTERM", SIGTERM, false},
                 {"SIGINT", SIGINT, false},
                 {"SIGHUP", SIGHUP, false},
                 {"SIGHUP under nohup", SIGHUP, true}};
    for (const auto& c : cases) {
        const std::size_t before = log().size();
        std::optional<std::filesystem::path> program;
        std::vector<std::string> arguments;
        if (c.underNohup) {
            program = "/usr/bin/nohup";
            arguments.push_back(tools::bundledApplication(testing::buildDirectory()).string());
        }
        ApplicationProcess app(container(), bookmarks(), arguments, program);
        ASSERT_TRUE(app.waitUntilReady()) << c.name << "\n" << log();

        ASSERT_TRUE(app.signal(c.signal)) << c.name;
        if (c.underNohup) {
            EXPECT_FALSE(app.wait(1s)) << c.name << "\n" << log();
            EXPECT_TRUE(app.holdsLock()) << c.name;
            EXPECT_EQ(app.terminate(), 0) << c.name << "\n" << log();
        } else {
            EXPECT_EQ(app.wait(5s), std::optional<int>(0)) << c.name << "\n" << log();
        }
        EXPECT_NE(log().find("BookmarkSyncEngine stopped", before), std::string::npos) << c.name << "\n"
                                                                                       << log();
        EXPECT_TRUE(lockIsFree()) << c.name;
    }
}

TEST_F(ApplicationProcessTest, AnOldStyleTextFileIsPublishedAsItsBinaryTwinAndWrittenBackBinary) {
    ASSERT_TRUE(writeFileAtomically(
        bookmarks(), *readWholeFile(testing::fixturesDirectory() / "plist/two-bookmarks.text.plist")));
    const std::filesystem::path twin = dir / "Twin.plist";
    ASSERT_TRUE(writeFileAtomically(twin, BinaryPropertyList::write(testing::twoBookmarksTextTwin())));
    const json::value expected = BookmarkNode::toJson(PlistBridge(twin).readBookmarks());

    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(app.waitUntilReady()) << log();
    auto cache = AppGroupManager(container()).readJSON("bookmarks-cache.json");
    ASSERT_TRUE(cache);
    ASSERT_NE(jsonField(*cache, "tree"), nullptr);
    EXPECT_EQ(*jsonField(*cache, "tree"), expected);

    auto created = ask(json::object{
        {"action", "create"}, {"title", "New"}, {"url", "https://new.example/"}, {"parentId", "BAR"}});
    ASSERT_TRUE(created);
    EXPECT_EQ(jsonString(*created, "title"), "New") << serializeJson(*created);
    const std::string bytes = readWholeFile(bookmarks()).value_or("");
    EXPECT_TRUE(BinaryPropertyList::hasBinaryHeader(bytes));
    const auto tree = PlistBridge(bookmarks()).readBookmarks();
    ASSERT_EQ(tree.size(), 1u);
    const auto& bar = (*tree[0].children)[0];
    ASSERT_EQ(bar.children->size(), 3u);
    EXPECT_EQ((*bar.children)[2].title, "New");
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

// A build made without an update feed and a signing key does not update
// itself on purpose: each start says so in one line of information, a
// duplicate launch too, and none logs an error about it.
TEST_F(ApplicationProcessTest, ABuildWithoutFeedAndKeySaysOnceAStartThatItDoesNotUpdateItself) {
    const auto bundle = testing::buildDirectory() / "Quorvane.app";
    if (!bundleInfoString(bundle, "QuorvaneUpdateFeedURL").value_or("").empty() ||
        !bundleInfoString(bundle, "QuorvaneUpdatePublicKey").value_or("").empty()) {
        GTEST_SKIP() << "this build was given an update feed or key";
    }
    ApplicationProcess first(container(), bookmarks());
    ASSERT_TRUE(first.waitUntilReady()) << log();
    ApplicationProcess second(container(), bookmarks());
    EXPECT_EQ(second.wait(10s), 0) << log();
    EXPECT_EQ(first.terminate(), 0) << log();

    const std::string all = log();
    EXPECT_EQ(
        occurrences(all, "[app.quorvane.Quorvane:Updater] info: " + std::string(Updater::kNoUpdatesLine)), 2u)
        << all;
    EXPECT_EQ(occurrences(all, "Updater] error"), 0u) << all;
    EXPECT_EQ(occurrences(all, "updates are off"), 0u) << all;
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

TEST_F(ApplicationProcessTest, ThePopoverRefreshSummaryReachesTheWatchdogLog) {
    const std::string bytes =
        PropertyListSerialization::write(tools::BookmarkFileGenerator(10'000, 3).generate());
    ASSERT_TRUE(writeFileAtomically(bookmarks(), bytes));
    // The private settings file of the application's own home.
    const std::filesystem::path settings = home() / ".config/app.quorvane/Quorvane.conf";
    std::filesystem::create_directories(settings.parent_path());
    ASSERT_TRUE(writeFileAtomically(settings, "[General]\nquorvane.perfWatchdog=true\n"));

    ApplicationProcess app(container(), bookmarks());
    const std::filesystem::path watchdogLog = container() / "perf-watchdog.log";
    const std::regex summary(R"(REFRESH \d+ms reads=\d+ bytesParsed=\d+\.\dMB folders=([1-9]\d*))");
    ASSERT_TRUE(
        waitUntil([&] { return std::regex_search(readWholeFile(watchdogLog).value_or(""), summary); }, 60s))
        << readWholeFile(watchdogLog).value_or("(no watchdog log)") << log();
}

// A Secret Service that the bus starts but that never answers (a hung or
// prompting keyring) costs the launch one short wait: the first cache, the
// popover's refreshes and a later change of the bookmarks come as without one.
TEST_F(ApplicationProcessTest, AKeyringThatNeverAnswersDelaysNeitherTheCacheNorChanges) {
    const std::filesystem::path session = dir / "session";
    std::filesystem::create_directories(session);
    PrivateBus bus(session, true);
    ASSERT_TRUE(bus.ready());

    const auto launched = std::chrono::steady_clock::now();
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "",
                           {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(waitUntil([&] { return cacheIsWritten(); }, 10s)) << log();
    EXPECT_TRUE(bus.secretServicePid()) << "the application never asked the keyring";
    ASSERT_TRUE(app.waitUntilReady()) << log();

    auto cachedTree = [&] {
        auto cache = AppGroupManager(container()).readJSON("bookmarks-cache.json");
        const json::value* tree = cache ? jsonField(*cache, "tree") : nullptr;
        return tree != nullptr ? *tree : json::value();
    };
    const json::value before = BookmarkNode::toJson(PlistBridge(bookmarks()).readBookmarks());
    ASSERT_TRUE(waitUntil([&] { return cachedTree() == before; }, 5s)) << log();

    // Another program's edit of the bookmarks.
    ASSERT_TRUE(writeFileAtomically(
        bookmarks(), PropertyListSerialization::write(tools::BookmarkFileGenerator(41, 7).generate())));
    const json::value after = BookmarkNode::toJson(PlistBridge(bookmarks()).readBookmarks());
    ASSERT_NE(after, before);
    EXPECT_TRUE(waitUntil([&] { return cachedTree() == after; }, 5s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - launched, 60s) << "the keyring's minute is over";

    const std::regex refreshed(R"(refresh\(\) END duration=(\d+)\.\dms)");
    const std::string all = log();
    int refreshes = 0;
    for (std::sregex_iterator match(all.begin(), all.end(), refreshed), end; match != end; ++match) {
        ++refreshes;
        EXPECT_LT(std::stoi((*match)[1]), 2000) << match->str();
    }
    EXPECT_GE(refreshes, 1) << all;
    EXPECT_EQ(app.terminate(), 0) << log();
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

// What a killed update and a killed move to Applications left beside the
// installed bundle goes when it next starts; a link named like one goes
// without its target, and look-alikes stay.
TEST_F(ApplicationProcessTest, StartUpRemovesTheStagingOfAKilledUpdateAndMove) {
    const auto folder = home() / "Applications";
    const auto installed = folder / "Quorvane.app";
    std::filesystem::create_directories(folder);
    std::filesystem::copy(
        testing::buildDirectory() / "Quorvane.app", installed,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    const pid_t ended = testing::endedProcessId();
    ASSERT_GT(ended, 0);
    const std::vector<std::filesystem::path> staged = {
        folder / ".Quorvane.app.update-Ab12Cd",
        folder / (".Quorvane-staging-" + std::to_string(ended) + ".app"),
    };
    for (const auto& path : staged) {
        std::filesystem::create_directories(path / "Quorvane.app/Contents");
        ASSERT_TRUE(writeFileAtomically(path / "Quorvane.app/Contents/Info.plist", "staged"));
    }
    const auto outside = dir / "outside";
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(writeFileAtomically(outside / "keep", "kept"));
    const auto link = folder / ".Quorvane.app.update-Zz99Yy";
    std::filesystem::create_directory_symlink(outside, link);
    const auto lookAlike = folder / ".Quorvane.app.update-Ab12C";
    std::filesystem::create_directories(lookAlike);

    ApplicationProcess app(container(), bookmarks(), {}, installed / "Contents/MacOS/Quorvane");
    ASSERT_TRUE(app.waitUntilReady()) << log();
    for (const auto& path : staged) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path << log();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << log();
    EXPECT_EQ(readWholeFile(outside / "keep"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(lookAlike));
    EXPECT_TRUE(std::filesystem::exists(installed / "Contents/MacOS/Quorvane"));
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

// The desktop's opener, as a link clicked anywhere in the session would start it.
TEST_F(ApplicationProcessTest, AnOpenedLinkBringsTheRunningApplicationForwardAndTouchesNothing) {
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(app.waitUntilReady()) << log();
    ASSERT_TRUE(waitUntil([&] { return linksAreRegistered(); }, 10s)) << log();
    const auto before = settledContainerState();
    ASSERT_TRUE(before.contains("host.lock") && before.contains("bookmarks-cache.json"));

    // A bare session: no desktop is detected, so the opener looks the scheme
    // up in the user's MIME cache and starts what the entry says, and there
    // is no browser to fall back on.
    std::vector<std::string> environment = ApplicationProcess::environment(container(), bookmarks());
    environment.insert(environment.end(),
                       {"DISPLAY=:9999", "WAYLAND_DISPLAY=", "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=",
                        "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "MATE_DESKTOP_SESSION_ID=",
                        "XDG_CONFIG_HOME=", "XDG_MENU_PREFIX=", "BROWSER=false"});
    const auto openerLog = dir / "opener.stderr";
    tools::SpawnedProcess opener("/usr/bin/xdg-open",
                                 {{"quorvane://anything?x=1"}, environment, openerLog, {}});
    // The opener ends with the launch it started and passes on its status.
    // (How long that takes is measured by bench_url_open.)
    EXPECT_EQ(opener.wait(10s), 0) << readWholeFile(openerLog).value_or("");
    const std::string second = readWholeFile(openerLog).value_or("");
    EXPECT_EQ(occurrences(second, "Quorvane is already running; exiting this duplicate launch."), 1u)
        << second;

    ASSERT_TRUE(waitForLog("A URL-open event arrived")) << log();
    std::this_thread::sleep_for(100ms);  // a second delivery would show by now
    EXPECT_EQ(occurrences(log(), "A URL-open event arrived"), 1u);
    EXPECT_EQ(occurrences(log() + second, "anything"), 0u) << "the link is never logged";
    EXPECT_TRUE(containerState() == before);
    EXPECT_FALSE(app.wait(0ms));
    EXPECT_TRUE(app.holdsLock());
}

TEST_F(ApplicationProcessTest, ArgumentsThatAreNoLinkNeverReachTheRunningApplication) {
    ApplicationProcess app(container(), bookmarks());
    ASSERT_TRUE(app.waitUntilReady()) << log();
    ASSERT_TRUE(waitUntil([&] { return linksAreRegistered(); }, 10s)) << log();
    const auto before = settledContainerState();
    const std::vector<std::string> hostile[] = {
        {"quorvane:;rm -rf ~"},
        {std::string(100 * 1024, '$') + "`id`;rm -rf ~", "--", "-platform", "quorvane:\\x y"},
    };
    for (const auto& arguments : hostile) {
        ApplicationProcess duplicate(container(), bookmarks(), arguments);
        EXPECT_EQ(duplicate.wait(10s), 0) << log();
    }
    EXPECT_EQ(occurrences(log(), "Quorvane is already running; exiting this duplicate launch."), 2u);
    EXPECT_EQ(occurrences(log(), "rm -rf"), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logContains("A URL-open event arrived"));
    EXPECT_TRUE(containerState() == before);
    EXPECT_TRUE(std::filesystem::exists(home()));
    EXPECT_TRUE(app.holdsLock());
}

TEST_F(ApplicationProcessTest, AFirstLaunchWithALinkStartsNormallyAndTheEntryIsWrittenOnce) {
    {
        ApplicationProcess app(container(), bookmarks(), {"quorvane://x"});
        ASSERT_TRUE(app.waitUntilReady()) << log();
        ASSERT_TRUE(waitUntil([&] { return linksAreRegistered(); }, 10s)) << log();
        EXPECT_EQ(app.terminate(), 0);
    }
    const std::string entry = readWholeFile(desktopEntry()).value_or("");
    const std::string executable =
        std::filesystem::canonical(tools::bundledApplication(quorvane::testing::buildDirectory())).string();
    EXPECT_NE(entry.find("\nExec=" + executable + " %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorvane;\n"), std::string::npos) << entry;

    // Dated back, so a rewrite could not hide within the clock's resolution.
    const auto dated = std::filesystem::last_write_time(desktopEntry()) - 1h;
    std::filesystem::last_write_time(desktopEntry(), dated);
    struct stat before {};
    ASSERT_EQ(::stat(desktopEntry().c_str(), &before), 0);
    {
        // Arguments that are no link do not keep a first launch from starting.
        ApplicationProcess app(container(), bookmarks(),
                               {"quorvane:;rm -rf ~", std::string(100 * 1024, 'x')});
        ASSERT_TRUE(app.waitUntilReady()) << log();
        // Quitting waits for the entry's check to finish.
        EXPECT_EQ(app.terminate(), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(desktopEntry().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(std::filesystem::last_write_time(desktopEntry()), dated);
    EXPECT_FALSE(logContains("already running"));
    EXPECT_FALSE(logContains("desktop entry")) << log();
}

// The process of another program, found by its executable; nothing when
// none runs it.
std::optional<pid_t> processRunning(const std::filesystem::path& executable) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) == executable) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

TEST_F(ApplicationProcessTest, ACopyOutsideApplicationsMovesThereAndComesBackFromThere) {
    const auto downloaded = dir / "Downloads/Quorvane 2.app";
    std::filesystem::create_directories(downloaded.parent_path());
    std::filesystem::copy(
        testing::buildDirectory() / "Quorvane.app", downloaded,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    const auto installed = home() / "Applications/Quorvane.app";
    const auto installedExecutable = installed / "Contents/MacOS/Quorvane";

    ApplicationProcess first(container(), bookmarks(), {}, downloaded / "Contents/MacOS/Quorvane", "1000");
    EXPECT_EQ(first.wait(60s), 0) << log();
    EXPECT_TRUE(logContains("Move to Applications: moved to " + installed.string() + "; relaunching"))
        << log();
    EXPECT_FALSE(std::filesystem::exists(downloaded));
    EXPECT_TRUE(std::filesystem::exists(home() / ".local/share/Trash/files/Quorvane 2.app"));
    EXPECT_FALSE(std::filesystem::exists(home() / "Applications" /
                                         (".Quorvane-staging-" + std::to_string(first.pid()) + ".app")));

    // The installed copy starts once the first has gone, and runs as the one instance.
    std::optional<pid_t> relaunched;
    EXPECT_TRUE(waitUntil(
        [&] {
            relaunched = processRunning(installedExecutable);
            return relaunched && !lockIsFree();
        },
        30s))
        << log();
    ASSERT_TRUE(relaunched) << log();
    ::kill(*relaunched, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return lockIsFree(); }, 20s));
    EXPECT_EQ(readWholeFile(home() / ".local/share/Trash/files/Quorvane 2.app/Contents/Info.plist"),
              readWholeFile(installed / "Contents/Info.plist"));
}

}  // namespace
}  // namespace quorvane
