// The built application on a display where its alerts really show: the
// session's SIGTERM still ends it while one waits for an answer, and a quit
// (SIGTERM, a hang-up, Ctrl+Q) while a first-launch alert waits answers
// nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>

#include "App/Install/AutostartEntry.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"
#include "Support/XSession.hpp"
#include "fixture/ContainerFixture.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ApplicationProcess;
using quorvane::testing::TempDir;
using quorvane::testing::waitUntil;
using quorvane::testing::XSession;

// The application over a container and a home of the test's own, on a
// display of its own, with no scripted answers: its alerts wait for a person.
class ApplicationWithAlerts {
  public:
    explicit ApplicationWithAlerts(XSession::Options options) : session(options) {
        fixtures::GeneratorOptions generated;
        generated.bookmarkCount = 50;
        fixtures::generateContainer(generated).writeTo(dir / "container");
        writeFileAtomically(dir / "Bookmarks.plist",
                            PropertyListSerialization::write(tools::BookmarkFileGenerator(10, 3).generate()));
    }

    std::filesystem::path home() const { return dir / "container.home"; }
    std::string log() const { return readWholeFile(dir / "container.app.stderr").value_or(""); }

    // A mapped alert of ours (its title), framed by the window manager or not.
    std::optional<XSession::Window> alert() const {
        for (const auto& window : session.windows()) {
            if (window.viewable && !window.overrideRedirect && window.name == "Quorvane" &&
                window.width > 100) {
                return window;
            }
        }
        return std::nullopt;
    }

    // Starts `program` (the build's own copy when nothing) and waits until an
    // alert shows; nothing when none did.
    std::unique_ptr<ApplicationProcess> launchUntilAnAlertShows(
        const std::optional<std::filesystem::path>& program = std::nullopt) {
        std::vector<std::string> environment = session.environment();
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back("QUORVANE_ALERT_RESPONSES");
        std::unique_ptr<ApplicationProcess> app;
        // A start the display turned away (it says so and ends) gets one more try.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::size_t before = log().size();
            app = std::make_unique<ApplicationProcess>(dir / "container", dir / "Bookmarks.plist",
                                                       std::vector<std::string>{}, program, "", environment);
            waitUntil([&] { return alert().has_value() || app->wait(0ms).has_value(); }, 30s);
            if (log().find("could not connect to display", before) == std::string::npos) {
                break;
            }
        }
        return alert() ? std::move(app) : nullptr;
    }

    XSession session;
    TempDir dir;
};

TEST(AlertProcessTest, TheSessionsTerminationEndsTheApplicationWhileAnAlertWaits) {
    ApplicationWithAlerts run(XSession::Options{});
    ASSERT_TRUE(run.session.ready()) << run.session.error();
    // The build's copy lies outside Applications, so the first thing it does
    // is ask to move there, in a real message box.
    auto app = run.launchUntilAnAlertShows();
    ASSERT_TRUE(app) << run.log();

    // A clean exit, not the time-out of a process that ignored the signal.
    EXPECT_EQ(app->terminate(), 0) << run.log();
}

// Quitting while a first-launch alert waits for an answer: the application
// ends at once with status 0, its termination steps run, and the alert
// counts as never answered. A hang-up (the terminal it was started from
// closes) is a quit like the session's.
enum class FirstLaunchAlert { moveToApplications, launchAtLogin };
enum class QuitBy { sigterm, sighup, ctrlQ };

struct QuitCase {
    const char* name;
    FirstLaunchAlert alert;
    QuitBy quit;
};

void PrintTo(const QuitCase& c, std::ostream* out) {
    *out << c.name;
}

class QuitWhileAFirstLaunchAlertWaits : public ::testing::TestWithParam<QuitCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(run.session.ready()) << run.session.error();
        if (GetParam().alert == FirstLaunchAlert::launchAtLogin) {
            // Only a copy in an Applications folder offers to open at login.
            std::filesystem::create_directories(installed().parent_path());
            std::filesystem::copy(
                testing::buildDirectory() / "Quorvane.app", installed(),
                std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        }
    }

    std::filesystem::path installed() const { return run.home() / "Applications/Quorvane.app"; }
    std::optional<std::filesystem::path> program() const {
        if (GetParam().alert == FirstLaunchAlert::launchAtLogin) {
            return installed() / "Contents/MacOS/Quorvane";
        }
        return std::nullopt;
    }
    std::string message() const {
        return GetParam().alert == FirstLaunchAlert::launchAtLogin ? "Start Quorvane automatically?"
                                                                   : "Move Quorvane to Applications?";
    }
    std::string settings() const {
        return readWholeFile(run.home() / ".config/app.quorvane/Quorvane.conf").value_or("");
    }

    ApplicationWithAlerts run{XSession::Options{true, false, 1280, 800}};
};

TEST_P(QuitWhileAFirstLaunchAlertWaits, EndsPromptlyAndTheNextLaunchAsksAgain) {
    auto app = run.launchUntilAnAlertShows(program());
    ASSERT_TRUE(app) << run.log();
    EXPECT_NE(run.log().find("alert shown: \"" + message() + "\""), std::string::npos) << run.log();

    if (GetParam().quit != QuitBy::ctrlQ) {
        ASSERT_TRUE(app->signal(GetParam().quit == QuitBy::sighup ? SIGHUP : SIGTERM));
    } else {
        // Ctrl+Q reaches the alert once it holds the keyboard.
        const auto shown = run.alert();
        ASSERT_TRUE(shown);
        ASSERT_TRUE(waitUntil([&] { return run.session.inputFocus() == shown->id; }, 10s)) << run.log();
        ASSERT_EQ(run.session.xdotool({"key", "ctrl+q"}), 0);
    }
    EXPECT_EQ(app->wait(5s), std::optional<int>(0)) << run.log();

    const std::string first = run.log();
    EXPECT_NE(first.find("alert \"" + message() + "\" ended unanswered"), std::string::npos) << first;
    EXPECT_EQ(first.find("user declined"), std::string::npos) << first;
    EXPECT_NE(first.find("BookmarkSyncEngine stopped"), std::string::npos) << first;
    EXPECT_EQ(settings().find("launchAtLoginPrompted"), std::string::npos) << settings();
    EXPECT_EQ(first.find("launch-at-login: registered"), std::string::npos) << first;
    EXPECT_FALSE(std::filesystem::exists(run.home() / ".config/autostart" / AutostartEntry::kFileName));
    EXPECT_TRUE(std::filesystem::exists(testing::buildDirectory() / "Quorvane.app/Contents/MacOS/Quorvane"));
    if (GetParam().alert == FirstLaunchAlert::moveToApplications) {
        EXPECT_FALSE(std::filesystem::exists(installed()));
        // Start-up went no further than the offer.
        EXPECT_EQ(first.find("BookmarkSyncEngine starting"), std::string::npos) << first;
    }

    // The next launch asks the same again.
    auto next = run.launchUntilAnAlertShows(program());
    ASSERT_TRUE(next) << run.log();
    const std::string second = run.log().substr(first.size());
    EXPECT_NE(second.find("alert shown: \"" + message() + "\""), std::string::npos) << second;
    if (GetParam().alert == FirstLaunchAlert::launchAtLogin) {
        EXPECT_NE(second.find("hasPrompted=false"), std::string::npos) << second;
    }
    EXPECT_EQ(next->terminate(), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitWhileAFirstLaunchAlertWaits,
    ::testing::Values(QuitCase{"MoveOfferSigterm", FirstLaunchAlert::moveToApplications, QuitBy::sigterm},
                      QuitCase{"MoveOfferSighup", FirstLaunchAlert::moveToApplications, QuitBy::sighup},
                      QuitCase{"MoveOfferCtrlQ", FirstLaunchAlert::moveToApplications, QuitBy::ctrlQ},
                      QuitCase{"LaunchAtLoginSigterm", FirstLaunchAlert::launchAtLogin, QuitBy::sigterm},
                      QuitCase{"LaunchAtLoginSighup", FirstLaunchAlert::launchAtLogin, QuitBy::sighup},
                      QuitCase{"LaunchAtLoginCtrlQ", FirstLaunchAlert::launchAtLogin, QuitBy::ctrlQ}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
