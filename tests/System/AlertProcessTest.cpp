// The built application on a display where its alerts really show: the
// session's SIGTERM still ends it while one waits for an answer.

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(AlertProcessTest, TheSessionsTerminationEndsTheApplicationWhileAnAlertWaits) {
    XSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    TempDir dir;
    fixtures::GeneratorOptions options;
    options.bookmarkCount = 50;
    fixtures::generateContainer(options).writeTo(dir / "container");
    ASSERT_TRUE(writeFileAtomically(
        dir / "Bookmarks.plist",
        PropertyListSerialization::write(tools::BookmarkFileGenerator(10, 3).generate())));

    // No scripted answers: the build's copy lies outside Applications, so the
    // first thing it does is ask to move there, in a real message box.
    std::vector<std::string> environment = session.environment();
    environment.push_back("QT_QPA_PLATFORM=xcb");
    environment.push_back("QUORVANE_ALERT_RESPONSES");
    auto alertShown = [&] {
        const auto windows = session.windows();
        return std::any_of(windows.begin(), windows.end(), [](const XSession::Window& window) {
            return window.viewable && window.topLevel && !window.overrideRedirect &&
                   window.name == "Quorvane";
        });
    };
    const std::filesystem::path log = dir / "container.app.stderr";
    std::unique_ptr<ApplicationProcess> app;
    // A start the display turned away (it says so and ends) gets one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        app = std::make_unique<ApplicationProcess>(dir / "container", dir / "Bookmarks.plist",
                                                   std::vector<std::string>{}, std::nullopt, "", environment);
        waitUntil([&] { return alertShown() || app->wait(0ms).has_value(); }, 20s);
        if (readWholeFile(log).value_or("").find("could not connect to display") == std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(alertShown()) << readWholeFile(log).value_or("");

    // A clean exit, not the time-out of a process that ignored the signal.
    EXPECT_EQ(app->terminate(), 0) << readWholeFile(log).value_or("");
}

}  // namespace
}  // namespace quorvane
