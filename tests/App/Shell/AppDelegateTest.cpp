/*
 * Tests how AppDelegate starts up, shuts down and routes events, using a recording fake of
 * ShellServices, an in-memory keychain and defaults, a manual main queue and a counting
 * notification center, all inside a temporary app-group directory. Each test builds a delegate
 * with makeDelegate, calls applicationDidFinishLaunching, and then checks the recorded service
 * calls, the host.lock descriptor, the identity and settings files, and the notification
 * registrations. A test that plays a running instance first takes host.lock with flock itself.
 * Descriptors a delegate took are gathered by keep and closed in TearDown. Other tests kill a
 * writer mid-write, fork a process that posts, or feed search results, and check what start-up
 * removes and what it leaves alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "App/AppTestSupport.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/KeychainManager.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// Records each service call by name in calls, in call order, so tests can compare whole sequences.
// moved and watchdog set what moveToApplicationsIfNeeded and watchdogRunning answer. The handlers
// the delegate registers are kept so a test can invoke them as the platform would.
class RecordingServices final : public ShellServices {
  public:
    std::vector<std::string> calls;
    bool moved = false;
    bool watchdog = false;
    // Stays empty until registerHotKey runs, and calling an empty std::function throws
    // std::bad_function_call, so tests call it only after a full start-up.
    std::function<void()> hotKey;
    std::function<void()> urlHandler;
    std::function<void(const UserActivity&)> spotlightActivity;

    // Only reports the flag and records nothing, so in calls only startWatchdog shows whether the
    // watchdog was started.
    bool watchdogRunning() override { return watchdog; }
    void startWatchdog() override {
        watchdog = true;
        calls.push_back("startWatchdog");
    }
    // When moved is true the delegate stops start-up right after this call, as
    // AMoveToApplicationsEndsStartUp expects.
    bool moveToApplicationsIfNeeded(const Logger&) override {
        calls.push_back("moveToApplications");
        return moved;
    }
    void scanExtensionsInBackground(const Logger&) override { calls.push_back("scanExtensions"); }
    void registerExtensionWithBrowsers() override { calls.push_back("registerExtension"); }
    void startSyncEngine() override { calls.push_back("startSyncEngine"); }
    void stopSyncEngine() override { calls.push_back("stopSyncEngine"); }
    void createPopover(AppGroupDataStore&, NotificationObserving&, std::shared_ptr<URLOpening>) override {
        calls.push_back("createPopover");
    }
    void togglePopover() override { calls.push_back("togglePopover"); }
    void registerHotKey(std::function<void()> handler) override {
        hotKey = std::move(handler);
        calls.push_back("registerHotKey");
    }
    void startSpotlightIndexer(std::function<void(const UserActivity&)> continueActivity) override {
        spotlightActivity = std::move(continueActivity);
        calls.push_back("startSpotlight");
    }
    void clearSpotlightSubscriptions() override { calls.push_back("clearSpotlight"); }
    // Only id "b1" resolves. Every other id gives nullopt, which continueUserActivity reports as
    // false for "b2".
    std::optional<std::string> bookmarkURL(const std::string& id) override {
        return id == "b1" ? std::optional<std::string>("https://example.com/b1") : std::nullopt;
    }
    // Always succeeds, so a folder result counts as handled whatever its id.
    bool showPopoverAtFolder(const std::string& folderId) override {
        calls.push_back("showPopover:" + folderId);
        return true;
    }
    void installURLHandler(std::function<void()> handler) override {
        urlHandler = std::move(handler);
        calls.push_back("installURLHandler");
    }
    void startLaunchAtLoginJob(const Logger&) override { calls.push_back("launchAtLogin"); }
    void activateApplication() override { calls.push_back("activate"); }
    void terminateApplication() override { calls.push_back("terminate"); }
};

class AppDelegateTest : public ::testing::Test {
  protected:
    // KeychainManager is process-wide, so every test points it at its own in-memory backend and
    // temp directory, and TearDown must restore it before the next test runs.
    void SetUp() override {
        KeychainManager::useBackend(keychain);
        KeychainManager::useIdentifierDirectory(dir.path());
    }
    void TearDown() override {
        KeychainManager::restoreDefaults();
        // Closing these descriptors releases the flock on host.lock that each kept delegate still
        // holds.
        for (int fd : openLocks) {
            close(fd);
        }
    }

    // testHost, launchedWithURL and bookmarksFile go straight into the Environment, and group
    // falls back to the fixture's appGroup. The sixth slot is the URL opener, which is null here;
    // the search-routing test passes a real one.
    std::unique_ptr<AppDelegate> makeDelegate(
        bool testHost = false, bool launchedWithURL = false,
        std::optional<std::filesystem::path> bookmarksFile = std::nullopt,
        const AppGroupManager* group = nullptr) {
        auto delegate = std::make_unique<AppDelegate>(
            AppDelegate::Environment{group ? *group : appGroup, mainQueue, defaults, services, registry,
                                     nullptr, testHost, launchedWithURL, bookmarksFile});
        return delegate;
    }
    // A negative lockFD means the delegate never took the lock, so there is nothing to close.
    void keep(const AppDelegate& delegate) {
        if (delegate.lockFD() >= 0) {
            openLocks.push_back(delegate.lockFD());
        }
    }

    // Members are initialised in declaration order, so dir must come before appGroup, which is
    // built from its path, and center must come before registry, which is built on it.
    TempDir dir;
    AppGroupManager appGroup{dir.path()};
    ManualMainQueue mainQueue;
    InMemoryUserDefaults defaults;
    RecordingServices services;
    CountingNotificationCenter center;
    NotificationToken registry{center};
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    std::vector<int> openLocks;
};

// Under a test host, start-up must leave no trace: no service calls, no lock, no files and no
// notification names.
TEST_F(AppDelegateTest, UnderATestHostNothingStarts) {
    auto delegate = makeDelegate(true);
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(delegate->lockFD(), -1);
    EXPECT_FALSE(dir.exists("host.lock"));
    EXPECT_FALSE(dir.exists("identity.json"));
    EXPECT_TRUE(registry.names().empty());
}

// Besides the call order, the first run writes two distinct identifiers and a default device name
// when no settings file exists.
TEST_F(AppDelegateTest, StartUpRunsEveryStepInOrder) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"moveToApplications", "registerExtension", "scanExtensions",
                                        "startSyncEngine", "createPopover", "registerHotKey",
                                        "startSpotlight", "installURLHandler", "launchAtLogin"}));
    EXPECT_GE(delegate->lockFD(), 0);
    EXPECT_TRUE(delegate->dataUpdatedToken());
    EXPECT_TRUE(center.isObserving("quorvane.data.updated"));

    auto identity = appGroup.readJSON("identity.json");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(jsonString(*identity, "cloudDeviceId"));
    EXPECT_TRUE(jsonString(*identity, "localInstallId"));
    EXPECT_NE(jsonString(*identity, "cloudDeviceId"), jsonString(*identity, "localInstallId"));
    EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), R"({"cloudSync":{"deviceName":"Mac - Safari"}})");

    // The handler given to registerHotKey must route to togglePopover.
    services.hotKey();
    EXPECT_EQ(services.calls.back(), "togglePopover");
}

// The device name written between the two runs stands in for a name the user chose, and start-up
// must not overwrite it with the default.
TEST_F(AppDelegateTest, IdentifiersAndAUserChosenNameSurviveARestart) {
    std::optional<json::object> first;
    {
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        first = appGroup.readJSON("identity.json");
        delegate->applicationWillTerminate();
        // Closed by hand so that the second delegate in this same test can take the lock.
        close(delegate->lockFD());
    }
    dir.write("storage_pagecellar_settings.json", R"({"cloudSync":{"deviceName":"Work laptop"}})");
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    auto second = appGroup.readJSON("identity.json");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(jsonString(*first, "cloudDeviceId"), jsonString(*second, "cloudDeviceId"));
    EXPECT_EQ(jsonString(*first, "localInstallId"), jsonString(*second, "localInstallId"));
    EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), R"({"cloudSync":{"deviceName":"Work laptop"}})");
}

// One identifier sits under the data-protection query and the other only under the legacy query,
// so both lookups are exercised.
TEST_F(AppDelegateTest, IdentifiersFoundInTheKeychainSurviveARelaunchWithoutIt) {
    // One identifier stands in the keychain, the other only in the legacy store.
    keychain->putItem(KeychainManager::dataProtectionQuery("app.quorvane.Quorvane", "cloudDeviceId"),
                      "CLOUD-IN-KEYCHAIN");
    keychain->putItem(KeychainManager::legacyQuery("app.quorvane.Quorvane", "localInstallId"),
                      "LEGACY-INSTALL");
    {
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        delegate->applicationWillTerminate();
        close(delegate->lockFD());
    }
    // The second start-up gets the same values with the keychain unavailable, so the first run
    // must have stored them somewhere it can read without the keychain.
    keychain->setAvailable(false);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    auto identity = appGroup.readJSON("identity.json");
    ASSERT_TRUE(identity);
    EXPECT_EQ(jsonString(*identity, "cloudDeviceId"), "CLOUD-IN-KEYCHAIN");
    EXPECT_EQ(jsonString(*identity, "localInstallId"), "LEGACY-INSTALL");
}

// The hidden files a write of ours makes and leaves only when killed mid-write.
std::string kindOfLeftover(std::string_view name) {
    // Returns the first prefix that matches, or an empty string for a name that is not a leftover.
    // Matching is on the start of the name only, so "notes.qv-tmp-1" does not count.
    for (std::string_view prefix : {".draft-", ".Bookmarks.plist.new-", ".qv-tmp-", ".quorvane-restore-"}) {
        if (name.starts_with(prefix)) {
            return std::string(prefix);
        }
    }
    return {};
}

// Lists the directories without recursing. The error_code overload yields no entries for a missing
// directory instead of throwing, and directories are skipped, so ".qv-tmp-a-folder" is never
// counted.
std::vector<std::string> leftoversIn(const std::vector<std::filesystem::path>& directories) {
    std::vector<std::string> found;
    for (const auto& directory : directories) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
            const std::string name = entry.path().filename().string();
            if (!kindOfLeftover(name).empty() && !entry.is_directory()) {
                found.push_back(name);
            }
        }
    }
    return found;
}

TEST_F(AppDelegateTest, ADuplicateLaunchLogsAndTerminatesBeforeStartingAnything) {
    // flock locks belong to the open file description, so this separate open conflicts with the
    // delegate's own open of the same file even within one process.
    int other = open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    // The running instance may be writing these right now.
    dir.write("bookmarks-backups/.draft-1", "d");
    dir.write(".qv-tmp-bookmarks-cache.json-Ab12Cd", "t");
    dir.write("Safari/.Bookmarks.plist.new-1", "n");
    dir.write("Safari/Bookmarks.plist", "b");
    LogCapture capture;
    auto delegate = makeDelegate(false, false, dir / "Safari/Bookmarks.plist");
    delegate->applicationDidFinishLaunching();
    // The move check runs before the lock attempt; once the lock fails, the only thing left is
    // terminate.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"moveToApplications", "terminate"}));
    EXPECT_EQ(capture.count("Quorvane is already running; exiting this duplicate launch."), 1u);
    EXPECT_FALSE(dir.exists("identity.json"));
    // Three of the four files count: the draft, the ".qv-tmp-" cache and ".Bookmarks.plist.new-1".
    // Bookmarks.plist has no leftover prefix, and none are removed while another instance holds
    // the lock.
    EXPECT_EQ(leftoversIn({dir.path(), dir / "bookmarks-backups", dir / "Safari"}).size(), 3u);
    delegate->applicationWillTerminate();
    // Termination still stops the sync engine even though this launch never started it.
    EXPECT_EQ(services.calls.back(), "stopSyncEngine");
    close(other);
}

TEST_F(AppDelegateTest, ADuplicateLaunchWithALinkTellsTheRunningInstanceFirst) {
    int other = open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    for (bool withURL : {false, true}) {
        LogCapture capture;
        services.calls.clear();
        auto delegate = makeDelegate(false, withURL);
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(services.calls, (std::vector<std::string>{"moveToApplications", "terminate"}));
        // Only a launch that carried a URL posts to the running instance, once per launch.
        EXPECT_EQ(center.postCount("app.quorvane.url-open"), withURL ? 1 : 0);
        EXPECT_EQ(capture.count("Quorvane is already running; exiting this duplicate launch."), 1u);
    }
    // Across both passes exactly one post happens in total, from the pass with a URL.
    EXPECT_EQ(center.posted(), std::vector<std::string>{"app.quorvane.url-open"});
    close(other);
}

// With the lock free, a URL launch runs the full start-up and posts nothing; the installed handler
// then only activates and logs at debug level.
TEST_F(AppDelegateTest, ALinkThatGetsTheLockStartsNormallyAndTheHandlerOnlyActivates) {
    auto delegate = makeDelegate(false, true);
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    EXPECT_GE(delegate->lockFD(), 0);
    EXPECT_EQ(services.calls.back(), "launchAtLogin");
    EXPECT_TRUE(center.posted().empty());

    LogCapture capture;
    const auto before = services.calls.size();
    services.urlHandler();
    EXPECT_EQ(std::vector<std::string>(services.calls.begin() + before, services.calls.end()),
              std::vector<std::string>{"activate"});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, LogLevel::Debug);
    EXPECT_NE(capture.records()[0].message.find("URL-open event"), std::string::npos);

    // The handler holds the delegate weakly.
    delegate.reset();
    // With the delegate destroyed the handler adds nothing, so calls keeps the single "activate"
    // from before.
    services.urlHandler();
    EXPECT_EQ(services.calls.size(), before + 1);
}

// A writer is killed with SIGKILL at each point of a write where a fault can
// be injected; the next start-up, once it holds the lock, removes what that
// write left half-done and touches nothing else.
TEST_F(AppDelegateTest, StartUpRemovesWhatAKilledWriteLeftAndNothingElse) {
    using namespace quorvane::testing;
    // The harness supplies the container, the Safari plist, the backup store and a process that
    // can be killed at its nth fault point.
    PipelineHarness h;
    const AppGroupManager group(h.container);
    const std::filesystem::path backups = h.container / "bookmarks-backups";
    const std::filesystem::path safari = h.plist.parent_path();
    const std::vector<std::string> arguments{h.dir.path().string()};
    // Files that only look alike: Safari's own temporaries, an older backup, ours in name only.
    const std::vector<std::pair<std::filesystem::path, std::string>> foreign = {
        {safari / ".Bookmarks.plist.Hx81Qa", "safari's temporary"},
        {safari / "Bookmarks.plist.new-1", "not hidden"},
        {backups / "Bookmarks-2026-01-02T03-04-05Z-0123456789abcdef.plist", "an older backup"},
        {h.container / "notes.qv-tmp-1", "not a prefix"},
    };
    // Each run starts from the same tree: the root is rewritten, the container wiped, the foreign
    // look-alikes written again, and a directory carrying a leftover prefix created, which
    // start-up must keep.
    auto reset = [&] {
        h.writeRoot(crashTestRoot());
        std::filesystem::remove_all(h.container);
        std::filesystem::create_directories(backups);
        for (const auto& [path, content] : foreign) {
            ASSERT_TRUE(writeFileAtomically(path, content));
        }
        std::filesystem::create_directories(h.container / ".qv-tmp-a-folder");
    };

    reset();
    const std::vector<std::string> points = faultPointsOf(crashTestMove, arguments);
    // A floor on the count, so a harness that found almost no points cannot pass unnoticed.
    ASSERT_GE(points.size(), 10u);

    std::set<std::string> kindsLeft;
    // Fault points are numbered from 1 for runKilledAt, while points is indexed from 0.
    for (std::size_t n = 1; n <= points.size(); ++n) {
        const std::string where = points[n - 1];
        reset();
        const int status = crashTestMove.runKilledAt(n, arguments);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;

        for (const auto& name : leftoversIn({h.container, backups, safari})) {
            kindsLeft.insert(kindOfLeftover(name));
        }
        const auto backupsBefore = h.backups->listBackups();
        // A hidden leftover must not appear in the backup list even before the clean-up.
        for (const auto& backup : backupsBefore) {
            EXPECT_NE(backup.filename().string().front(), '.')
                << "a leftover listed as a backup, killed at " << where;
        }
        const std::string safariBefore = h.bytes();

        auto delegate = makeDelegate(false, false, h.plist, &group);
        delegate->applicationDidFinishLaunching();
        // Closed here instead of kept, so that the next iteration's start-up can take the lock
        // again.
        ASSERT_GE(delegate->lockFD(), 0);
        ::close(delegate->lockFD());

        EXPECT_EQ(leftoversIn({h.container, backups, safari}), std::vector<std::string>{})
            << "killed at " << where;
        EXPECT_TRUE(std::filesystem::is_directory(h.container / ".qv-tmp-a-folder")) << "killed at " << where;
        // Clean-up must leave the backup list and Safari's bytes exactly as the killed run left
        // them.
        EXPECT_EQ(h.backups->listBackups(), backupsBefore) << "killed at " << where;
        EXPECT_EQ(h.bytes(), safariBefore) << "killed at " << where;
        for (const auto& [path, content] : foreign) {
            EXPECT_EQ(readWholeFile(path), content) << path << ", killed at " << where;
        }
    }
    // The kills left every kind behind at least once.
    EXPECT_EQ(kindsLeft, (std::set<std::string>{".draft-", ".Bookmarks.plist.new-", ".qv-tmp-"}));
}

// An update's and a move's staging, as a killed run leaves them, go at
// start-up once the lock is held; a duplicate launch leaves them alone.
TEST_F(AppDelegateTest, StartUpRemovesInterruptedStagingOnlyWhileHoldingTheLock) {
    // endedProcessId gives the id of a process that no longer runs, so the staging name under home
    // Applications points at a dead owner.
    TempDir place;
    const pid_t ended = testing::endedProcessId();
    ASSERT_GT(ended, 0);
    place.write("Apps/Quorvane.app/Contents/Info.plist", "installed");
    const std::vector<std::filesystem::path> staging = {
        place / "Apps/.Quorvane.app.update-Ab12Cd",
        place / ("home/Applications/.Quorvane-staging-" + std::to_string(ended) + ".app"),
    };
    for (const auto& path : staging) {
        std::filesystem::create_directories(path / "Quorvane.app/Contents");
        ASSERT_TRUE(writeFileAtomically(path / "Quorvane.app/Contents/Info.plist", "staged"));
    }
    // The two extra paths tell the delegate where the installed app and the user's Applications
    // folder are, which is where it looks for staging.
    auto launch = [&] {
        return std::make_unique<AppDelegate>(
            AppDelegate::Environment{appGroup, mainQueue, defaults, services, registry, nullptr, false, false,
                                     std::nullopt, place / "Apps/Quorvane.app", place / "home/Applications"});
    };

    int other = open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    // While another descriptor holds the lock, this launch is a duplicate and must leave the
    // staging in place.
    launch()->applicationDidFinishLaunching();
    for (const auto& path : staging) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // Releasing the lock lets the next launch take it and clean up.
    close(other);

    LogCapture capture;
    auto delegate = launch();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    ASSERT_GE(delegate->lockFD(), 0);
    for (const auto& path : staging) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    EXPECT_EQ(place.read("Apps/Quorvane.app/Contents/Info.plist"), "installed");
    // Each of the two staging directories is logged once, and the installed Info.plist next to
    // them is untouched.
    EXPECT_EQ(capture.count("Removed the staging"), 2u);
}

TEST_F(AppDelegateTest, AMoveToApplicationsEndsStartUp) {
    services.moved = true;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(services.calls, std::vector<std::string>{"moveToApplications"});
    // No host.lock file exists afterwards, so the move check comes before the lock file is even
    // created.
    EXPECT_FALSE(dir.exists("host.lock"));
}

TEST_F(AppDelegateTest, TheWatchdogStartsOnlyWhenTheDefaultIsSet) {
    {
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        keep(*delegate);
        EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "startWatchdog"), 0);
        // Closed and forgotten here, so that TearDown does not close the same descriptor a second
        // time.
        close(delegate->lockFD());
        openLocks.clear();
    }
    services.calls.clear();
    defaults.setBool("quorvane.perfWatchdog", true);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    // The watchdog starts before any other step, moveToApplications included.
    EXPECT_EQ(services.calls.front(), "startWatchdog");
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "startWatchdog"), 1);
}

TEST_F(AppDelegateTest, DataUpdatedReloadsOnceOnTheMainQueueAndTerminationUnregisters) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    keep(*delegate);
    dir.write("storage_pagecellar_bookmarks.json", R"([{"id":"b1"}])");
    int announcements = 0;
    // Adding a bool counts only bookmarks announcements, one for each reload.
    delegate->dataStore().addWillChange(
        [&](auto property) { announcements += property == AppGroupDataStore::Property::bookmarks; });

    // The notification only queues work; nothing changes until the main queue runs.
    registry.fire("quorvane.data.updated");
    EXPECT_EQ(announcements, 0) << "the reload belongs to the main queue";
    mainQueue.runPending();
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(delegate->dataStore().bookmarks().size(), 1u);

    // Termination drops the token and the registration, and ends by clearing Spotlight and then
    // stopping sync, in that order.
    delegate->applicationWillTerminate();
    EXPECT_FALSE(delegate->dataUpdatedToken());
    EXPECT_TRUE(registry.names().empty());
    EXPECT_FALSE(center.isObserving("quorvane.data.updated"));
    auto& calls = services.calls;
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"clearSpotlight", "stopSyncEngine"}));
}

TEST_F(AppDelegateTest, APostFromAnotherProcessLeadsToExactlyOneReload) {
    // A real inotify-backed center, so the post crosses a process boundary the way another app
    // would send it.
    InotifyNotificationCenter inotify(InotifyNotificationCenter::directoryInContainer(dir.path()));
    NotificationToken realRegistry(inotify);
    AppDelegate delegate(
        AppDelegate::Environment{appGroup, mainQueue, defaults, services, realRegistry, nullptr, false});
    delegate.applicationDidFinishLaunching();
    keep(delegate);
    int reloads = 0;
    delegate.dataStore().addWillChange(
        [&](auto property) { reloads += property == AppGroupDataStore::Property::bookmarks; });

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child posts and leaves with _exit, which runs none of the parent's atexit or test
    // handlers it inherited through fork; its exit code reports whether post succeeded.
    if (child == 0) {
        InotifyNotificationCenter poster(InotifyNotificationCenter::directoryInContainer(dir.path()));
        _exit(poster.post("quorvane.data.updated") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Waits up to 1000 × 5 ms, that is 5 s, for the delivery to queue a reload on the main queue.
    for (int i = 0; i < 1000 && mainQueue.pendingCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a duplicate delivery would show by now
    mainQueue.runPending();
    EXPECT_EQ(reloads, 1);
    delegate.applicationWillTerminate();
}

TEST_F(AppDelegateTest, APostedReloadForAGoneDelegateDoesNothing) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // This delegate is not kept, so its lock is closed here.
    close(delegate->lockFD());
    registry.fire("quorvane.data.updated");
    delegate->applicationWillTerminate();
    delegate.reset();
    // The queued reload still runs once after the delegate is gone, and the test expects it to
    // finish without effect.
    EXPECT_EQ(mainQueue.runPending(), 1u);
}

TEST_F(AppDelegateTest, ClosingWindowsNeverTerminates) {
    EXPECT_FALSE(makeDelegate()->applicationShouldTerminateAfterLastWindowClosed());
}

using testing::RecordingOpener;

TEST_F(AppDelegateTest, AChosenSearchResultOpensTheBookmarkOrShowsTheFolder) {
    auto opener = std::make_shared<RecordingOpener>();
    // Routing works on a delegate that has not been launched yet; only the opener and the services
    // are used.
    AppDelegate delegate({appGroup, mainQueue, defaults, services, registry, opener, false});
    EXPECT_TRUE(
        delegate.continueUserActivity({kSearchableItemActionType, "app.quorvane.bookmark.b1", std::nullopt}));
    EXPECT_FALSE(
        delegate.continueUserActivity({kSearchableItemActionType, "app.quorvane.bookmark.b2", std::nullopt}));
    EXPECT_TRUE(
        delegate.continueUserActivity({kSearchableItemActionType, "app.quorvane.folder.f1", std::nullopt}));
    // An activity of any other type is refused even when its identifier names a known folder.
    EXPECT_FALSE(delegate.continueUserActivity({"other", "app.quorvane.folder.f1", std::nullopt}));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.com/b1"});
    EXPECT_EQ(services.calls, std::vector<std::string>{"showPopover:f1"});

    // The desktop's search hands its chosen results to the same routing.
    services.calls.clear();
    delegate.applicationDidFinishLaunching();
    keep(delegate);
    // The handler given to startSpotlightIndexer must be the same routing as continueUserActivity.
    ASSERT_TRUE(services.spotlightActivity);
    services.spotlightActivity({kSearchableItemActionType, "app.quorvane.folder.f2", std::nullopt});
    services.spotlightActivity({kSearchableItemActionType, "app.quorvane.bookmark.b1", std::nullopt});
    EXPECT_EQ(services.calls.back(), "showPopover:f2");
    // Two URLs, because b1 was opened once directly and once more through the Spotlight handler.
    EXPECT_EQ(opener->opened.size(), 2u);
}

}  // namespace
}  // namespace quorvane
