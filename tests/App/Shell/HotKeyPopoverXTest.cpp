// The popover on a real X server: the hot key's grab, the tray icon, the
// global click monitor and the key redirection, with and without a window
// manager. Each case starts its own Xvfb (ctest runs each in its own process).

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "App/Shell/GlobalShortcuts.hpp"
#include "Platform/Log.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/Views/MenuBarController.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/QtTestApplication.hpp"
#include "Support/XSession.hpp"

namespace quorvane {
namespace {

using testing::RecordingMenuBarModel;
using testing::SearchAndList;
using testing::XSession;

// One desktop variant: windowManager chooses whether the session runs a window manager, tray
// whether a system tray exists to embed the status icon.
struct Setup {
    bool windowManager;
    bool tray;
};

class HotKeyPopoverXTest : public ::testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        // The X session is started and its environment exported before the xcb Qt application
        // exists, so Qt connects to this session's display.
        session = std::make_unique<XSession>(XSession::Options{GetParam().windowManager, GetParam().tray});
        ASSERT_TRUE(session->ready()) << session->error();
        session->exportEnvironment();
        if (testing::qtApplication("xcb") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        // The status item is kept as a plain pointer before the environment is moved into the
        // controller, for the geometry checks below.
        auto environment = MenuBarController::systemEnvironment(nullptr);
        statusItem = environment.statusItem.get();
        content = new SearchAndList(true);
        controller = std::make_unique<MenuBarController>(model, std::move(environment), content);
        shortcuts = std::make_unique<GlobalShortcuts>(defaults);
        // Counting each call lets the tests tell how many key presses reached the application,
        // separately from whether the popover ended up shown.
        shortcuts->onKeyDown(GlobalShortcuts::togglePopover(), [this] {
            ++toggles;
            controller->toggle();
        });
        // With a tray the icon's geometry is only meaningful once it is embedded, and placement
        // below depends on it.
        if (GetParam().tray) {
            ASSERT_TRUE(testing::waitUntilEmbedded(*statusItem)) << "the icon was not embedded";
        }
    }

    // The shortcuts go first because their handler calls into the controller through this.
    void TearDown() override {
        shortcuts.reset();
        controller.reset();
    }

    // All three must hold before typing: the popover is shown, its window has focus, and the
    // search field owns the keyboard focus, so typed keys land there.
    bool shownAndFocused() {
        return controller->isShown() &&
               QGuiApplication::focusWindow() == controller->window().windowHandle() &&
               content->search->hasFocus();
    }

    // A nonzero exit status from xdotool fails the test at once.
    void key(const std::string& keys) { ASSERT_EQ(session->xdotool({"key", keys}), 0); }

    std::unique_ptr<XSession> session;
    RecordingMenuBarModel model;
    InMemoryUserDefaults defaults;
    StatusItem* statusItem = nullptr;
    SearchAndList* content = nullptr;
    std::unique_ptr<MenuBarController> controller;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    int toggles = 0;
    LogCapture log;
};

TEST_P(HotKeyPopoverXTest, TheHotKeyShowsTypesIntoAndHidesThePopover) {
    key("ctrl+y");
    ASSERT_TRUE(QTest::qWaitFor([this] { return shownAndFocused(); }, 5000));
    const QRect frame = controller->window().frameGeometry();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Under a tray icon the frame starts one pixel below the icon and is centred on it, then
    // pulled left so it stays on screen; for an icon at x 1000, 20 wide, and a 300-wide frame,
    // centred is 1000 + 10 - 150 = 860, and on a 1280-wide screen the limit is 980, so the left
    // edge is 860.
    if (GetParam().tray) {
        const QRect icon = statusItem->geometry();
        EXPECT_EQ(frame.top(), icon.bottom() + 1);
        const int centred = icon.left() + icon.width() / 2 - frame.width() / 2;
        EXPECT_EQ(frame.left(), std::min(centred, available.right() + 1 - frame.width()));
    } else {
        // Without a tray the frame sits 8 pixels in from the top-right corner of the available
        // area; right() is inclusive, hence the + 1.
        EXPECT_EQ(frame.topLeft(), QPoint(available.right() + 1 - 8 - frame.width(), available.top() + 8));
    }

    // The 20 ms delay between keys gives each key event time to reach the focused field.
    ASSERT_EQ(session->xdotool({"type", "--delay", "20", "ab"}), 0);
    EXPECT_TRUE(QTest::qWaitFor([this] { return content->search->text() == "ab"; }, 5000))
        << content->search->text().toStdString();

    key("ctrl+y");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !controller->isShown(); }, 5000));
    // One toggle showed the popover and the second hid it.
    EXPECT_EQ(toggles, 2);
}

TEST_P(HotKeyPopoverXTest, AHeldHotKeyTogglesOnceAndTheLocksDoNotDisableIt) {
    // Holding the keys for 800 ms lets the server send auto-repeated presses, which must not
    // toggle again.
    ASSERT_EQ(session->xdotool({"keydown", "ctrl+y"}), 0);
    QTest::qWait(800);
    ASSERT_EQ(session->xdotool({"keyup", "y", "ctrl"}), 0);
    QTest::qWait(200);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(controller->isShown());

    // Caps Lock and Num Lock add modifier bits to later presses; the hot key must still fire with
    // them on, and pressing each again at the end turns them back off.
    key("Caps_Lock");
    key("Num_Lock");
    key("ctrl+y");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !controller->isShown(); }, 5000));
    key("ctrl+y");
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller->isShown(); }, 5000));
    key("Caps_Lock");
    key("Num_Lock");
    // One toggle for the held press and one for each of the two later presses.
    EXPECT_EQ(toggles, 3);
}

TEST_P(HotKeyPopoverXTest, ClicksOutsideCloseOnceAndAClickOnTheIconDoesNotReopen) {
    key("ctrl+y");
    ASSERT_TRUE(QTest::qWaitFor([this] { return shownAndFocused(); }, 5000));
    log.clear();
    // A click near the bottom-left corner, away from where the popover is placed, must close it
    // through a single close request.
    ASSERT_EQ(session->xdotool({"mousemove", "40", "700", "click", "1"}), 0);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller->isShown(); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(log.count("popoverShouldClose — "), 1u);
    EXPECT_EQ(log.count("popover did close"), 1u);

    // The icon-click check needs a tray icon to click.
    if (!GetParam().tray) {
        return;
    }
    key("ctrl+y");
    ASSERT_TRUE(QTest::qWaitFor([this] { return shownAndFocused(); }, 5000));
    const QPoint icon = statusItem->geometry().center();
    ASSERT_EQ(
        session->xdotool({"mousemove", std::to_string(icon.x()), std::to_string(icon.y()), "click", "1"}), 0);
    // The click on the icon first closes the popover as a click outside it; the 400 ms wait lets a
    // late reopen from the icon's own click handling show up if it happened.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !controller->isShown(); }, 5000));
    QTest::qWait(400);
    EXPECT_FALSE(controller->isShown());
    EXPECT_TRUE(log.contains("own-click reopen guard"));
}

// Every combination of window manager and tray, named for instance OpenboxWithTray or
// BareWithoutTray.
INSTANTIATE_TEST_SUITE_P(Desktops, HotKeyPopoverXTest,
                         ::testing::Values(Setup{false, true}, Setup{true, true}, Setup{false, false},
                                           Setup{true, false}),
                         [](const auto& info) {
                             return std::string(info.param.windowManager ? "Openbox" : "Bare") +
                                    (info.param.tray ? "WithTray" : "WithoutTray");
                         });

// When another X client already holds the key, the grab fails with an error-level log containing
// "already taken" but the application keeps running, and a free shortcut set later is grabbed
// immediately.
TEST(HotKeyGrabX, AKeyAnotherClientHoldsIsAnErrorAndTheAppRunsOn) {
    XSession session;
    ASSERT_TRUE(session.ready()) << session.error();
    session.exportEnvironment();
    if (testing::qtApplication("xcb") == nullptr) {
        GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    }
    // Another client takes Ctrl+Y first.
    ASSERT_TRUE(session.grabControlKeyElsewhere("y"));

    LogCapture log;
    InMemoryUserDefaults defaults;
    GlobalShortcuts shortcuts(defaults);
    shortcuts.onKeyDown(GlobalShortcuts::togglePopover(), [] {});
    EXPECT_FALSE(shortcuts.isGrabbed("togglePopover"));
    const auto records = log.records();
    const bool logged = std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.level == LogLevel::Error && record.message.find("already taken") != std::string::npos;
    });
    EXPECT_TRUE(logged);

    // Another shortcut is free and grabbed at once.
    shortcuts.setShortcut("togglePopover", "Ctrl+Shift+K");
    EXPECT_TRUE(shortcuts.isGrabbed("togglePopover"));
}

}  // namespace
}  // namespace quorvane
