// The built application on a display of its own, with a tray host, over a
// generated container and a home of the test's own: the hot key maps the
// popover under the tray icon, wholly on the screen, and unmaps it again, as
// another X client sees it; also on a small screen at a fractional scale.
// Ctrl+Q quits from the popover, the tray menu and Settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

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

// Taller than any menu of the tray icon, shorter than the popover on any screen tested.
constexpr int kLeastPopoverHeight = 300;

std::optional<XSession::Window> waitForWindow(const std::function<std::optional<XSession::Window>()>& probe,
                                              std::chrono::milliseconds timeout) {
    std::optional<XSession::Window> found;
    waitUntil([&] { return (found = probe()).has_value(); }, timeout);
    return found;
}

struct Screen {
    const char* name;
    bool windowManager;
    int width;
    int height;
    // QT_SCALE_FACTOR of the application.
    const char* scale;
};

void PrintTo(const Screen& screen, std::ostream* out) {
    *out << screen.width << "x" << screen.height << " at " << screen.scale;
}

// The application on a display of its own with a tray host.
class ApplicationOnDisplay : public ::testing::Test {
  protected:
    void startSession(const Screen& screen) {
        screen_ = screen;
        session = std::make_unique<XSession>(
            XSession::Options{screen.windowManager, true, screen.width, screen.height});
        ASSERT_TRUE(session->ready()) << session->error();
        fixtures::GeneratorOptions options;
        options.bookmarkCount = 500;
        options.cloudFolderCount = 10;
        options.cloudBookmarkCount = 50;
        options.trashedCount = 10;
        fixtures::generateContainer(options).writeTo(container());
        ASSERT_TRUE(writeFileAtomically(
            bookmarks(), PropertyListSerialization::write(tools::BookmarkFileGenerator(40, 7).generate())));
    }

    std::filesystem::path container() const { return dir / "container"; }
    std::filesystem::path bookmarks() const { return dir / "Bookmarks.plist"; }
    std::string log() const { return readWholeFile(dir / "container.app.stderr").value_or(""); }

    std::vector<std::string> applicationEnvironment() const {
        std::vector<std::string> environment = session->environment();
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back(std::string("QT_SCALE_FACTOR=") + screen_.scale);
        return environment;
    }

    // The application's icon, embedded in the tray host's panel.
    std::optional<XSession::Window> trayIcon() const {
        for (const auto& window : session->windows()) {
            if (window.name == "Quorvane" && window.viewable && !window.topLevel && window.width <= 32) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The popover: a mapped override-redirect window, taller than the tray's
    // menu (its size follows the screen and the scale).
    std::optional<XSession::Window> popover() const {
        for (const auto& window : session->windows()) {
            if (window.name == "Quorvane" && window.viewable && window.topLevel && window.overrideRedirect &&
                window.height >= kLeastPopoverHeight) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The icon once the host has settled it: the panel grows to the icon's
    // request after embedding it, so the first geometry seen can still lie
    // partly off the screen's edge.
    std::optional<XSession::Window> settledTrayIcon(std::chrono::milliseconds timeout) const {
        std::optional<XSession::Window> last;
        auto since = std::chrono::steady_clock::now();
        std::optional<XSession::Window> settled;
        waitUntil(
            [&] {
                const auto icon = trayIcon();
                const auto now = std::chrono::steady_clock::now();
                const bool same = icon && last && icon->x == last->x && icon->y == last->y &&
                                  icon->width == last->width && icon->height == last->height;
                if (!same) {
                    since = now;
                }
                last = icon;
                if (same && now - since >= 300ms && icon->x >= 0 && icon->x + icon->width <= screen_.width) {
                    settled = icon;
                }
                return settled.has_value();
            },
            timeout);
        return settled;
    }

    // The tray icon's menu: a mapped override-redirect window shorter than the popover.
    bool trayMenuShown() const {
        const auto windows = session->windows();
        return std::any_of(windows.begin(), windows.end(), [](const XSession::Window& window) {
            return window.viewable && window.overrideRedirect && window.topLevel && window.height > 60 &&
                   window.height < kLeastPopoverHeight;
        });
    }

    // Right-clicks the icon until its menu is up.
    bool openTrayMenu(const XSession::Window& icon) const {
        const std::string x = std::to_string(icon.x + icon.width / 2);
        const std::string y = std::to_string(icon.y + icon.height / 2);
        // The embedded icon may map before it takes clicks, which a loaded
        // machine stretches: click again while no menu came up.
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (session->xdotool({"mousemove", "--sync", x, y, "click", "3"}) != 0) {
                return false;
            }
            if (waitUntil([&] { return trayMenuShown(); }, 3s)) {
                return true;
            }
        }
        return false;
    }

    std::optional<XSession::Window> settingsWindow() const {
        for (const auto& window : session->windows()) {
            if (window.viewable && window.name == "Quorvane Mac Settings") {
                return window;
            }
        }
        return std::nullopt;
    }

    std::string windowList() const {
        std::string text;
        for (const auto& window : session->windows()) {
            text += std::to_string(window.id) + " \"" + window.name + "\" " + std::to_string(window.width) +
                    "x" + std::to_string(window.height) + "+" + std::to_string(window.x) + "+" +
                    std::to_string(window.y) + (window.viewable ? " viewable" : "") +
                    (window.topLevel ? " top-level" : "") +
                    (window.overrideRedirect ? " override-redirect" : "") + "\n";
        }
        return text;
    }

    Screen screen_{};
    TempDir dir;
    std::unique_ptr<XSession> session;
};

class PopoverProcessTest : public ApplicationOnDisplay, public ::testing::WithParamInterface<Screen> {
  protected:
    void SetUp() override { startSession(GetParam()); }
};

TEST_P(PopoverProcessTest, TheBuiltAppMapsThePopoverUnderItsIconAndUnmapsItOnCtrlY) {
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "", applicationEnvironment());

    // The hot key is grabbed once the popover exists; the icon is placed by the host.
    ASSERT_TRUE(waitUntil(
        [&] { return log().find("The global hot key togglePopover is Ctrl+Y") != std::string::npos; }, 20s))
        << log();
    const auto icon = settledTrayIcon(10s);
    ASSERT_TRUE(icon) << "the tray host shows no icon\n" << windowList() << log();
    EXPECT_FALSE(popover());

    ASSERT_EQ(session->xdotool({"key", "ctrl+y"}), 0);
    const auto shown = waitForWindow([&] { return popover(); }, 5s);
    ASSERT_TRUE(shown) << "Ctrl+Y mapped no popover\n" << log();
    // Right under the icon, which it spans (the screen's edge may push it
    // aside), without covering it (at a fractional scale the icon's logical
    // place is rounded: one pixel may open between them).
    EXPECT_GE(shown->y, icon->y + icon->height) << windowList();
    EXPECT_LE(shown->y, icon->y + icon->height + (std::string(GetParam().scale) == "1" ? 0 : 1))
        << windowList();
    EXPECT_LE(shown->x, icon->x + icon->width / 2);
    EXPECT_GE(shown->x + shown->width, icon->x + icon->width / 2);
    // Wholly on the screen: shortened where the screen is too short for it.
    EXPECT_GE(shown->x, 0);
    EXPECT_LE(shown->x + shown->width, GetParam().width) << windowList();
    EXPECT_LE(shown->y + shown->height, GetParam().height) << windowList();
    // It holds the keyboard, so what the user types next reaches it.
    EXPECT_TRUE(waitUntil([&] { return session->inputFocus() == shown->id; }, 5s));

    ASSERT_EQ(session->xdotool({"key", "ctrl+y"}), 0);
    EXPECT_TRUE(waitUntil([&] { return !popover(); }, 5s)) << "the second Ctrl+Y left the popover mapped\n"
                                                           << log();

    EXPECT_EQ(app.terminate(), 0);
    const std::string all = log();
    EXPECT_NE(all.find("popover did close, reason=toggle"), std::string::npos) << all;
    // The one step that is still missing is the desktop search index.
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("not available in this build yet") != std::string::npos) {
            EXPECT_NE(line.find("desktop search index"), std::string::npos) << line;
        }
    }
}

// Chosen before the popover was ever shown, the menu's Settings entry shows
// the popover first and opens the Settings window a turn later; quitting with
// that window made ends cleanly.
TEST_P(PopoverProcessTest, TheTrayMenuOpensSettingsAndTheApplicationQuitsCleanlyAfterwards) {
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "", applicationEnvironment());
    const auto icon = settledTrayIcon(20s);
    ASSERT_TRUE(icon) << "the tray host shows no icon\n" << windowList() << log();

    ASSERT_TRUE(openTrayMenu(*icon)) << "no context menu\n" << windowList();
    // Open Quorvane, then Quorvane Mac Settings.
    ASSERT_EQ(session->xdotool({"key", "Down", "Down", "Return"}), 0);

    EXPECT_TRUE(waitForWindow([&] { return settingsWindow(); }, 5s)) << windowList() << log();
    EXPECT_TRUE(popover());

    EXPECT_EQ(app.terminate(), 0) << log();
    const std::string all = log();
    EXPECT_NE(all.find("Quorvane Mac Settings: action not captured yet"), std::string::npos) << all;
    EXPECT_NE(all.find("Quorvane Mac Settings: using the action captured on first render"), std::string::npos)
        << all;
}

// Ctrl+Q, the tray menu's "Quit Quorvane", from each window of the
// application: it ends with status 0, as that menu item does. The Settings
// window just opened takes none of the keys pressed as the new hot key.
class QuitShortcutProcessTest : public ApplicationOnDisplay {
  protected:
    void SetUp() override { startSession(Screen{"Openbox", true, 1280, 800, "1"}); }

    // The application's settings, where a recorded hot key would be stored.
    std::string storedSettings() const {
        return readWholeFile(dir / "container.home/.config/app.quorvane/Quorvane.conf").value_or("");
    }
    std::size_t hotKeyGrabs() const {
        const std::string all = log();
        const std::string_view line = "The global hot key togglePopover is ";
        std::size_t count = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
            ++count;
        }
        return count;
    }

    void pressCtrlQAndExpectTheEnd(ApplicationProcess& app) {
        ASSERT_EQ(session->xdotool({"key", "ctrl+q"}), 0);
        EXPECT_EQ(app.wait(10s), 0) << windowList() << log();
    }
};

TEST_F(QuitShortcutProcessTest, FromThePopoverWhileItsSearchFieldTakesTheTyping) {
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "", applicationEnvironment());
    ASSERT_TRUE(waitUntil([&] { return hotKeyGrabs() == 1; }, 20s)) << log();
    ASSERT_EQ(session->xdotool({"key", "ctrl+y"}), 0);
    const auto shown = waitForWindow([&] { return popover(); }, 5s);
    ASSERT_TRUE(shown) << "Ctrl+Y mapped no popover\n" << log();
    ASSERT_TRUE(waitUntil([&] { return session->inputFocus() == shown->id; }, 5s)) << windowList();
    ASSERT_EQ(session->xdotool({"type", "--delay", "20", "ab"}), 0);
    pressCtrlQAndExpectTheEnd(app);
}

TEST_F(QuitShortcutProcessTest, WithTheTrayMenuOpen) {
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "", applicationEnvironment());
    const auto icon = settledTrayIcon(20s);
    ASSERT_TRUE(icon) << "the tray host shows no icon\n" << windowList() << log();
    ASSERT_TRUE(openTrayMenu(*icon)) << "no context menu\n" << windowList();
    pressCtrlQAndExpectTheEnd(app);
    EXPECT_FALSE(popover());
}

TEST_F(QuitShortcutProcessTest, FromSettingsJustOpenedWhichRecordsNoHotKey) {
    ApplicationProcess app(container(), bookmarks(), {}, std::nullopt, "", applicationEnvironment());
    const auto icon = settledTrayIcon(20s);
    ASSERT_TRUE(icon) << "the tray host shows no icon\n" << windowList() << log();
    ASSERT_TRUE(openTrayMenu(*icon)) << "no context menu\n" << windowList();
    // Quorvane Mac Settings, which shows the popover first.
    ASSERT_EQ(session->xdotool({"key", "Down", "Down", "Return"}), 0);
    const auto settings = waitForWindow([&] { return settingsWindow(); }, 5s);
    ASSERT_TRUE(settings) << windowList() << log();
    ASSERT_TRUE(waitUntil([&] { return session->inputFocus() == settings->id; }, 5s)) << windowList();
    ASSERT_TRUE(popover());
    ASSERT_EQ(hotKeyGrabs(), 1u) << log();

    // A chord the shortcut field would record, then the hot key, which still
    // toggles the popover.
    ASSERT_EQ(session->xdotool({"key", "ctrl+k"}), 0);
    ASSERT_EQ(session->xdotool({"key", "ctrl+y"}), 0);
    EXPECT_TRUE(waitUntil([&] { return !popover(); }, 5s)) << windowList() << log();
    // Past the shortcut field's own end of a recording.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(hotKeyGrabs(), 1u) << log();
    EXPECT_EQ(storedSettings().find("hotKey"), std::string::npos) << storedSettings();

    ASSERT_TRUE(waitUntil([&] { return session->inputFocus() == settings->id; }, 5s)) << windowList();
    pressCtrlQAndExpectTheEnd(app);
    EXPECT_EQ(hotKeyGrabs(), 1u) << log();
    EXPECT_EQ(storedSettings().find("hotKey"), std::string::npos) << storedSettings();
}

INSTANTIATE_TEST_SUITE_P(Screens, PopoverProcessTest,
                         ::testing::Values(Screen{"Bare", false, 1280, 800, "1"},
                                           Screen{"Openbox", true, 1280, 800, "1"},
                                           // 500x700 device pixels wanted on a 600 px high screen.
                                           Screen{"OpenboxSmallScaled", true, 1024, 600, "1.25"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
