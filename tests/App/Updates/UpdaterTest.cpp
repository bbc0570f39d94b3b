/*
 * End-to-end tests of the updater against a real HTTPS server on loopback. Each fixture writes an
 * installed version 5 bundle into a temporary applications folder, signs archives with a fresh
 * Ed25519 key, and serves a one-item feed. A recording delegate and a driver that answers every
 * offer at once stand in for the app and its windows. runSession pumps Qt events and the manual
 * main queue until a session ends or quit is called. The tests cover staging and installing,
 * refusing tampered or malformed archives, version and scheme filtering, TLS trust, configuration
 * checks, scheduling, and how the driver shows release notes.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <chrono>

#include "App/Updates/QtUpdateUserDriver.hpp"
#include "App/Updates/UpdateInstaller.hpp"
#include "App/Updates/UpdateTestSupport.hpp"
#include "App/Updates/Updater.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::TarEntry;
using Kind = TarEntry::Kind;

// Shows a scheduled update only when immediateFocus is true and records every call. It accepts
// staging and keeps the install callback so a test can run it later.
struct RecordingDelegate final : UpdaterDelegate {
    bool allowsGentleReminders() override { return true; }
    bool shouldDriverShowScheduledUpdate(const UpdateItem&, bool immediateFocus) override {
        return immediateFocus;
    }
    void onDriverWillShowUpdate(bool handleShowing, const UpdateItem& item, UserUpdateState state) override {
        shown.push_back({handleShowing, item.displayVersion, state.userInitiated});
    }
    void onUpdateAttention(const UpdateItem&) override { ++attention; }
    void onUpdateSessionEnd() override { ++sessionEnds; }
    bool onUpdateStagedForQuit(const UpdateItem& item, std::function<void()> install) override {
        stagedVersion = item.displayVersion;
        installNow = std::move(install);
        return true;
    }
    struct Shown {
        bool handleShowing;
        std::string version;
        bool userInitiated;
    };
    std::vector<Shown> shown;
    int attention = 0;
    int sessionEnds = 0;
    std::string stagedVersion;
    std::function<void()> installNow;
};

// Replies at once with the preset choice, Install unless changed, so a user check goes on to
// install without any dialog.
struct RecordingDriver final : UpdateUserDriver {
    void showUpdateFound(const UpdateItem& item, std::function<void(Choice)> reply) override {
        offered.push_back(item.displayVersion);
        reply(choice);
    }
    void showNoUpdateFound() override { ++noUpdate; }
    void showUpdateError(const std::string& message) override { errors.push_back(message); }
    Choice choice = Choice::Install;
    std::vector<std::string> offered;
    int noUpdate = 0;
    std::vector<std::string> errors;
};

class UpdaterTest : public ::testing::Test {
  protected:
    // Info.plist version "5" matches currentVersion in the configuration. The executable holds
    // "old" so a test can see whether it was replaced.
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(apps() / "Quorvane.app/Contents/MacOS");
        writeFileAtomically(apps() / "Quorvane.app/Contents/Info.plist", testing::infoPlist("5"));
        writeFileAtomically(apps() / "Quorvane.app/Contents/MacOS/Quorvane", "old");
    }

    std::filesystem::path apps() const { return dir / "Apps"; }

    // A feed offering one item for `archive`, signed by `signer` unless told otherwise.
    void publish(const std::string& archive, const std::string& version = "6",
                 std::optional<std::string> signature = std::nullopt, const std::string& url = "") {
        // displayVersion is "1." followed by the version, e.g. "1.6" for "6". The length announced
        // is the archive's exact size. With no signature given, the signer's signature of this
        // archive is used; an explicit empty string publishes an empty signature.
        std::string item = R"({"version":")" + version + R"(","displayVersion":"1.)" + version +
                           R"(","url":")" + (url.empty() ? server.url("/Quorvane.tar.gz") : url) +
                           R"(","length":)" + std::to_string(archive.size()) + R"(,"ed25519":")" +
                           signature.value_or(signer.signBase64(archive)) + R"(","notes":"<b>x</b>"})";
        server.serve("/feed.json", QByteArray::fromStdString(R"({"items":[)" + item + "]}"));
        server.serve("/Quorvane.tar.gz", QByteArray::fromStdString(archive));
    }

    // roots replaces the trusted CA list, and by default only the server's own self-signed
    // certificate is trusted. immediateFocus is false so the driver does not show a scheduled
    // update, and relaunch and quit only record what they receive.
    UpdaterConfiguration configuration(std::optional<QList<QSslCertificate>> roots = std::nullopt) {
        UpdaterConfiguration config;
        config.feedURL = server.url("/feed.json");
        config.publicKeyBase64 = signer.publicKeyBase64();
        config.currentVersion = "5";
        config.bundle = apps() / "Quorvane.app";
        config.caCertificates = roots ? *roots : QList<QSslCertificate>{identity.certificate};
        config.immediateFocus = [] { return false; };
        config.relaunch = [this](const std::filesystem::path& executable, std::string&) {
            relaunched = executable;
            return true;
        };
        config.quit = [this] { ++quits; };
        return config;
    }

    // Runs the Qt loop and the main queue until the session has ended.
    void runSession(Updater& updater, bool user) {
        int before = delegate.sessionEnds;
        if (user) {
            updater.checkForUpdates();
        } else {
            updater.checkInBackground();
        }
        QElapsedTimer timer;
        timer.start();
        // Stops at a new session end, at a quit (an install can quit before a session end
        // arrives), or after 20 seconds. Each pass processes Qt events for up to 20 ms and runs
        // queued main-thread tasks.
        while (delegate.sessionEnds == before && quits == 0 && timer.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            mainQueue.runPending();
        }
        // Runs tasks queued by the last callback of the session.
        mainQueue.runPending();
    }

    // Everything in the applications folder besides the bundle.
    std::vector<std::string> strays() const {
        // Every install and refusal test expects this list of leftovers beside the bundle to be
        // empty.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(apps())) {
            if (entry.path().filename() != "Quorvane.app") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    testing::TempDir dir;
    testing::SigningKey signer;
    testing::LoopbackIdentity identity = testing::makeLoopbackIdentity();
    testing::LoopbackHttpsServer server{identity};
    ManualMainQueue mainQueue;
    InMemoryUserDefaults defaults;
    RecordingDelegate delegate;
    RecordingDriver driver;
    std::filesystem::path relaunched;
    int quits = 0;
};

TEST_F(UpdaterTest, StagesANewerSignedBuildAndInstallsItOnRequest) {
    mainQueue.adoptCurrentThread();
    // Automatic downloads, stored as the string "true", make a background check stage the update
    // instead of offering it.
    defaults.setString(Updater::kAutomaticDownloadsKey, "true");
    Updater updater(configuration(), delegate, driver, defaults, mainQueue);
    updater.start();
    publish(testing::makeTarGz(testing::bundleEntries("6")));

    runSession(updater, false);

    ASSERT_EQ(delegate.shown.size(), 1u);
    EXPECT_FALSE(delegate.shown[0].handleShowing);
    EXPECT_EQ(delegate.stagedVersion, "1.6");
    ASSERT_TRUE(updater.stagedDirectory());
    // The staged copy is at version 6 while the installed bundle stays at 5 until installNow runs.
    EXPECT_EQ(bundleInfoString(*updater.stagedDirectory() / "Quorvane.app", "CFBundleVersion"), "6");
    EXPECT_EQ(bundleInfoString(apps() / "Quorvane.app", "CFBundleVersion"), "5");
    EXPECT_TRUE(driver.offered.empty());

    // The test expects installNow to replace the bundle, relaunch its executable and quit once.
    delegate.installNow();
    EXPECT_EQ(bundleInfoString(apps() / "Quorvane.app", "CFBundleVersion"), "6");
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(relaunched, apps() / "Quorvane.app/Contents/MacOS/Quorvane");
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdaterTest, UserCheckInstallsAtOnceAndRelaunches) {
    mainQueue.adoptCurrentThread();
    Updater updater(configuration(), delegate, driver, defaults, mainQueue);
    updater.start();
    publish(testing::makeTarGz(testing::bundleEntries("6")));

    runSession(updater, true);

    EXPECT_EQ(driver.offered, std::vector<std::string>{"1.6"});
    ASSERT_EQ(delegate.shown.size(), 1u);
    EXPECT_TRUE(delegate.shown[0].userInitiated);
    EXPECT_EQ(bundleInfoString(apps() / "Quorvane.app", "CFBundleVersion"), "6");
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(strays().empty());
}

TEST_F(UpdaterTest, StagedUpdateIsInstalledAtQuitWithoutRelaunch) {
    mainQueue.adoptCurrentThread();
    defaults.setString(Updater::kAutomaticDownloadsKey, "true");
    Updater updater(configuration(), delegate, driver, defaults, mainQueue);
    updater.start();
    publish(testing::makeTarGz(testing::bundleEntries("6")));
    runSession(updater, false);

    // Installing at quit replaces the bundle but relaunches nothing.
    updater.installStagedUpdateAtQuit();
    EXPECT_EQ(bundleInfoString(apps() / "Quorvane.app", "CFBundleVersion"), "6");
    EXPECT_TRUE(relaunched.empty());
    EXPECT_TRUE(strays().empty());
}

TEST_F(UpdaterTest, RefusesEveryUnsafeOrUnverifiedUpdate) {
    mainQueue.adoptCurrentThread();
    const std::string good = testing::makeTarGz(testing::bundleEntries("6"));
    auto withEntry = [](TarEntry extra) {
        auto entries = testing::bundleEntries("6");
        entries.push_back(std::move(extra));
        return testing::makeTarGz(entries);
    };
    std::string outside = "/etc/quorvane-update-test-" + std::to_string(getpid());
    // Each case sets up one refusal: a corrupted archive, a signature from another key, an empty
    // signature, an archive whose Info.plist says 7 while the feed says 6, and a feed that
    // announces 10 bytes for a longer archive.
    std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"flipped byte",
         [&] {
             std::string flipped = good;
             // Flips the lowest bit of the middle byte but keeps the good archive's signature, so
             // only signature checking can catch the change.
             flipped[flipped.size() / 2] ^= 0x01;
             publish(flipped, "6", signer.signBase64(good));
         }},
        {"another key", [&] { publish(good, "6", testing::SigningKey().signBase64(good)); }},
        {"no signature", [&] { publish(good, "6", std::string()); }},
        {"Info.plist unlike the feed", [&] { publish(testing::makeTarGz(testing::bundleEntries("7"))); }},
        {"longer than announced",
         [&] {
             // Built by hand because publish always announces the true length.
             std::string item = R"({"version":"6","url":")" + server.url("/Quorvane.tar.gz") +
                                R"(","length":10,"ed25519":")" + signer.signBase64(good) + R"("})";
             server.serve("/feed.json", QByteArray::fromStdString(R"({"items":[)" + item + "]}"));
             server.serve("/Quorvane.tar.gz", QByteArray::fromStdString(good));
         }},
    };
    // Archives that are signed and versioned right but hold one bad entry.
    const std::vector<TarEntry> badEntries = {
        {"../x", Kind::File, "x"},
        {"Quorvane.app/../../x", Kind::File, "x"},
        {outside, Kind::File, "x"},
        {"Quorvane.app/Contents/etc", Kind::Symlink, "/etc"},
        {"Quorvane.app/Contents/up", Kind::Symlink, "../../.."},
        {"Quorvane.app/Contents/passwd", Kind::HardLink, "/etc/passwd"},
        {"Quorvane.app/Contents/pipe", Kind::Fifo, ""},
        {"Other.app/", Kind::Directory, "", 0755},
    };
    // Each bad entry sits in an otherwise valid version 6 bundle. The entries are paths that climb
    // out of the folder, an absolute path, symlinks pointing out, a hard link to a system file, a
    // FIFO, and a second top-level bundle. The process id keeps the absolute path unique.
    for (const TarEntry& entry : badEntries) {
        // The case name points into badEntries, which lives until the end of the test.
        cases.emplace_back(entry.path.c_str(), [&, entry] { publish(withEntry(entry)); });
    }
    for (auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        RecordingDelegate fresh;
        // The fresh delegate is move-assigned into the same object the fixture hands to each
        // Updater, so no record from an earlier case remains.
        delegate = std::move(fresh);
        driver.errors.clear();
        Updater updater(configuration(), delegate, driver, defaults, mainQueue);
        updater.start();
        setUp();
        runSession(updater, true);

        // Each refusal gives exactly one error and no quit, and leaves nothing staged or stray and
        // nothing written outside the folder. The old bundle and executable stay unchanged.
        EXPECT_EQ(driver.errors.size(), 1u);
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(updater.stagedDirectory());
        EXPECT_TRUE(strays().empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "x"));
        EXPECT_FALSE(std::filesystem::exists(outside));
        EXPECT_EQ(bundleInfoString(apps() / "Quorvane.app", "CFBundleVersion"), "5");
        EXPECT_EQ(readWholeFile(apps() / "Quorvane.app/Contents/MacOS/Quorvane"), "old");
    }
}

TEST_F(UpdaterTest, OffersNothingThatIsNotNewerOrNotHttps) {
    mainQueue.adoptCurrentThread();
    const std::string good = testing::makeTarGz(testing::bundleEntries("6"));
    std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"older", [&] { publish(testing::makeTarGz(testing::bundleEntries("4")), "4"); }},
        {"equal", [&] { publish(testing::makeTarGz(testing::bundleEntries("5")), "5"); }},
        {"http archive", [&] { publish(good, "6", std::nullopt, "http://127.0.0.1:1/Quorvane.tar.gz"); }},
    };
    // Each case expects the user check to end in "no update found" with nothing shown. Builds 4
    // and 5 are not newer than the running 5, and an http archive URL is never offered.
    for (auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        delegate.shown.clear();
        driver.noUpdate = 0;
        Updater updater(configuration(), delegate, driver, defaults, mainQueue);
        updater.start();
        setUp();
        runSession(updater, true);
        EXPECT_TRUE(delegate.shown.empty());
        EXPECT_EQ(driver.noUpdate, 1);
        EXPECT_TRUE(strays().empty());
    }
}

TEST_F(UpdaterTest, RefusesAServerItCannotVerify) {
    mainQueue.adoptCurrentThread();
    publish(testing::makeTarGz(testing::bundleEntries("6")));
    LogCapture log;
    // Trusts only a different, freshly made self-signed certificate, so the connection to the
    // server is expected to fail with one error and one "Update failed" log line.
    Updater updater(configuration(QList<QSslCertificate>{testing::makeLoopbackIdentity().certificate}),
                    delegate, driver, defaults, mainQueue);
    updater.start();
    runSession(updater, true);
    EXPECT_TRUE(delegate.shown.empty());
    EXPECT_EQ(driver.errors.size(), 1u);
    EXPECT_EQ(log.count("Update failed"), 1u);
}

// A build made without a feed and a key does not update itself on purpose
// (one info line); one given only part of them is misconfigured (one error).
TEST_F(UpdaterTest, WithoutAValidKeyOrHttpsFeedNoCheckStarts) {
    mainQueue.adoptCurrentThread();
    struct Case {
        std::string key;
        std::string feed;
        LogLevel level;
        std::string_view line;
    };
    const std::string_view badKey = "No valid update signing key in Info.plist; updates are off";
    const std::string_view badFeed = "No https update feed or no dotted CFBundleVersion in Info.plist";
    // Only the all-empty case is a deliberate opt-out at info level. An empty or invalid key with
    // anything else fails first with badKey, and a valid key with an empty or http feed fails with
    // badFeed.
    const std::vector<Case> cases = {
        {"", "", LogLevel::Info, Updater::kNoUpdatesLine},
        {"", server.url("/feed.json"), LogLevel::Error, badKey},
        {"bm90IGEga2V5", server.url("/feed.json"), LogLevel::Error, badKey},
        {"bm90IGEga2V5", "", LogLevel::Error, badKey},
        {signer.publicKeyBase64(), "", LogLevel::Error, badFeed},
        {signer.publicKeyBase64(), "http://127.0.0.1/feed.json", LogLevel::Error, badFeed},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE("key \"" + expected.key + "\", feed \"" + expected.feed + "\"");
        LogCapture log;
        UpdaterConfiguration config = configuration();
        config.publicKeyBase64 = expected.key;
        config.feedURL = expected.feed;
        Updater updater(config, delegate, driver, defaults, mainQueue);
        updater.start();
        EXPECT_FALSE(updater.updatesItself());
        EXPECT_FALSE(updater.canCheckForUpdates());
        updater.checkForUpdates();
        updater.checkInBackground();
        const auto records = log.records();
        // start logs once, and the check calls after it are expected to log nothing more.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, expected.level);
        EXPECT_EQ(records[0].message.find(expected.line), 0u) << records[0].message;
    }
    // Lets any pending Qt work run before confirming that no request ever reached the server.
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requestCount(), 0);

    Updater configured(configuration(), delegate, driver, defaults, mainQueue);
    // updatesItself is false before start and true once start has accepted the configuration.
    EXPECT_FALSE(configured.updatesItself());
    configured.start();
    EXPECT_TRUE(configured.updatesItself());
}

TEST_F(UpdaterTest, ScheduledChecksFollowTheSettingAndTheInterval) {
    ManualClock clock;
    ManualMainQueue queue(&clock);
    queue.adoptCurrentThread();
    UpdaterConfiguration config = configuration();
    config.feedURL = "https://127.0.0.1:1/feed.json";  // nothing answers; the check only has to start
    Updater updater(config, delegate, driver, defaults, queue, clock);
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());
    updater.start();
    // No check has run at 59 seconds, but one has by 61, and starting it records kLastCheckKey.
    queue.advance(std::chrono::seconds(59));
    EXPECT_FALSE(defaults.stringForKey(Updater::kLastCheckKey));
    queue.advance(std::chrono::seconds(2));
    EXPECT_TRUE(defaults.stringForKey(Updater::kLastCheckKey));

    updater.setAutomaticallyChecksForUpdates(false);
    // The setting is stored as the string "false".
    EXPECT_EQ(defaults.stringForKey(Updater::kAutomaticChecksKey), "false");
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
}

TEST(QtUpdateUserDriver, ShowsReleaseNotesAsPlainText) {
    testing::ensureQtApplication();
    QtUpdateUserDriver driver;
    UpdateItem item;
    item.displayVersion = "1.6";
    item.notes = "<b>x</b>";
    std::optional<UpdateUserDriver::Choice> choice;
    // The test expects closing the window without a choice to reply Later.
    driver.showUpdateFound(item, [&](UpdateUserDriver::Choice c) { choice = c; });
    ASSERT_NE(driver.updateWindow(), nullptr);
    auto* notes = driver.updateWindow()->findChild<QPlainTextEdit*>("releaseNotes");
    ASSERT_NE(notes, nullptr);
    // The HTML in the notes appears as literal text, not rendered markup.
    EXPECT_EQ(notes->toPlainText(), "<b>x</b>");
    driver.updateWindow()->close();
    EXPECT_EQ(choice, UpdateUserDriver::Choice::Later);
}

}  // namespace
}  // namespace quorvane
