/*
 * Drives MenuBarController over fakes on Qt's offscreen platform. The fixture builds an
 * Environment whose status item, click monitor, clock, activation state, pointer and modifiers
 * come from fields the tests set, while RecordingMenuBarModel and LogCapture record what the
 * controller did. The tests cover when a toggle, an icon activation, an outside click or an
 * application state change shows or closes the popover, and the reopen guard after a close by the
 * icon. They also cover the deferred settings action, the status menu, key redirection, Ctrl+Q and
 * the drawn edge, and they check the pure popoverGeometry placement against a table of screens and
 * icons.
 */
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include "Platform/Log.hpp"
#include "Popover/Views/MenuBarController.hpp"
#include "Popover/Views/QuitShortcut.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::CountingClickMonitor;
using testing::FakeStatusItem;
using testing::RecordingMenuBarModel;
using testing::SearchAndList;

// The offscreen screen is 800 x 600.
const QRect kIcon(300, 0, 24, 24);

// make() can run more than once in a test, as the guard test does for each case, and statusItem,
// clicks and content then point at the fakes of the latest controller.
class MenuBarControllerTest : public ::testing::Test {
  protected:
    // When qtApplication returns null, the test is skipped rather than failed.
    void SetUp() override {
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
    }

    // A controller over fakes; `tray` false stands for a desktop without a tray.
    std::unique_ptr<MenuBarController> make(bool tray = true) {
        // When `tray` is false, statusItem stays empty; the click monitor is supplied in both
        // cases.
        MenuBarController::Environment environment;
        if (tray) {
            auto item = std::make_unique<FakeStatusItem>(kIcon);
            statusItem = item.get();
            environment.statusItem = std::move(item);
        }
        auto monitor = std::make_unique<CountingClickMonitor>();
        clicks = monitor.get();
        environment.clickMonitor = std::move(monitor);
        // The controller reads time from the fixture's ManualClock, so clock.advance decides how
        // long ago the last close happened.
        environment.clock = &clock;
        // These lambdas read the fixture's fields each time they are called, so a test can change
        // active, pointer or modifiers between calls and the controller sees the new value.
        environment.isApplicationActive = [this] { return active; };
        environment.pointer = [this] { return pointer; };
        environment.modifiers = [this] { return modifiers; };
        // Records the hash and runs the completion at once, so whatever the controller does on
        // completion happens before openExtensionSettingsFromMenu returns.
        environment.openExtensionOptions = [this](const std::string& hash, std::function<void()> completion) {
            optionHashes.push_back(hash);
            completion();
        };
        // Application state changes are not observed here; the tests that need one call
        // applicationStateChanged directly.
        environment.observeApplication = false;
        // Kept as a raw pointer so that tests can reach its search field and list after handing it
        // to the controller.
        content = new SearchAndList;
        return std::make_unique<MenuBarController>(model, std::move(environment), content);
    }

    RecordingMenuBarModel model;
    ManualClock clock;
    bool active = true;
    QPoint pointer = kIcon.center();
    Qt::KeyboardModifiers modifiers;
    std::vector<std::string> optionHashes;
    // Non-owning pointers to the fakes moved into the Environment, replaced on each make().
    FakeStatusItem* statusItem = nullptr;
    CountingClickMonitor* clicks = nullptr;
    SearchAndList* content = nullptr;
    LogCapture log;
};

// A click on the icon closes the shown popover through the global monitor on
// the press; the icon's own activation follows and must not reopen it unless
// it comes later than the guard.
TEST_F(MenuBarControllerTest, OwnClickGuardSuppressesOnlyWithinItsWindow) {
    struct Case {
        std::chrono::milliseconds after;
        bool reopens;
    };
    // A gap of 149 ms or 0 ms after the close keeps the popover closed and logs the guard line
    // once; a gap of exactly 150 ms reopens it with no such line, so the guard covers gaps below
    // 150 ms.
    for (const Case& c : {Case{149ms, false}, Case{150ms, true}, Case{0ms, false}}) {
        SCOPED_TRACE(c.after.count());
        auto controller = make();
        controller->toggle();
        ASSERT_TRUE(controller->isShown());
        controller->closeOnOutsideClick(kIcon.center());
        ASSERT_FALSE(controller->isShown());
        clock.advance(c.after);
        // Clearing the log makes the count cover only this activation, not earlier cases.
        log.clear();
        statusItem->activate(StatusItem::Activation::Trigger);
        EXPECT_EQ(controller->isShown(), c.reopens);
        EXPECT_EQ(log.count("own-click reopen guard"), c.reopens ? 0u : 1u);
    }
}

TEST_F(MenuBarControllerTest, GuardIgnoresTheHotKeyAndClicksAwayFromTheIcon) {
    auto controller = make();
    controller->toggle();
    controller->closeOnOutsideClick(kIcon.center());
    controller->toggle();  // the hot key is no click
    EXPECT_TRUE(controller->isShown());

    // (5, 700) is far from the icon and below the 600 px screen; closing from there arms no guard,
    // so an immediate icon activation reopens.
    pointer = QPoint(5, 700);
    controller->closeOnOutsideClick(pointer);
    ASSERT_FALSE(controller->isShown());
    statusItem->activate(StatusItem::Activation::Trigger);
    EXPECT_TRUE(controller->isShown());
}

TEST_F(MenuBarControllerTest, ToggleClosesWhenActiveAndOnlyActivatesOtherwise) {
    auto controller = make();
    // Shown without taking the focus (the menu's Settings entry before any
    // show), while another application is active: the hot key activates.
    active = false;
    controller->openMacSettingsFromMenu();
    ASSERT_TRUE(controller->isShown());
    // While `active` is false, a toggle on the shown popover leaves it shown and logs that the app
    // is not active; once active is true, the same call closes it.
    controller->toggle();
    EXPECT_TRUE(controller->isShown());
    EXPECT_TRUE(log.contains("popover is shown but Quorvane not active"));
    active = true;
    controller->toggle();
    EXPECT_FALSE(controller->isShown());
    EXPECT_TRUE(log.contains("popover did close, reason=toggle"));
    EXPECT_EQ(log.count("toggle() called: popover.isShown=false, activationPolicy=1"), 0u);
}

// X hands the hot key to our filter before Qt has handled the focus the show
// gave us: the activation we asked for already counts.
TEST_F(MenuBarControllerTest, ASecondToggleClosesBeforeTheActivationIsReported) {
    auto controller = make();
    active = false;
    controller->toggle();
    ASSERT_TRUE(controller->isShown());
    // Although `active` stays false, this toggle closes the popover without the "not active" line:
    // the activation requested by the first show counts as given.
    controller->toggle();
    EXPECT_FALSE(controller->isShown());
    EXPECT_FALSE(log.contains("popover is shown but Quorvane not active"));
    EXPECT_EQ(model.updateRefreshes, 2);
    // Another application taking over ends it: shown again without activation,
    // the toggle only activates.
    controller->toggle();
    controller->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(controller->isShown());
}

TEST_F(MenuBarControllerTest, EachShowAssertsFocusOnceAndInstallsOneMonitorOfEachKind) {
    auto controller = make();
    // After each show, model.epoch and clicks->starts equal the round number, and after each close
    // clicks->stops does too, so every show starts exactly one click monitor and every close stops
    // it, with neither monitor left installed.
    for (int round = 1; round <= 3; ++round) {
        controller->toggle();
        EXPECT_EQ(model.epoch, round);
        EXPECT_EQ(clicks->starts, round);
        EXPECT_TRUE(controller->hasGlobalClickMonitor());
        EXPECT_TRUE(controller->hasKeyRedirectMonitor());
        controller->toggle();
        EXPECT_EQ(clicks->stops, round);
        EXPECT_FALSE(controller->hasGlobalClickMonitor());
        EXPECT_FALSE(controller->hasKeyRedirectMonitor());
    }
}

TEST_F(MenuBarControllerTest, AFolderShowKeepsTheNavigationFocusAndALaterToggleResetsIt) {
    auto controller = make();
    // showPopover with a folder id navigates the model there and, unlike toggle, leaves
    // focusOnSearch false.
    controller->showPopover(std::string("folder-7"));
    EXPECT_TRUE(controller->isShown());
    EXPECT_EQ(model.navigations, std::vector<std::string>{"folder-7"});
    EXPECT_FALSE(model.focusOnSearch);
    EXPECT_EQ(model.epoch, 1);

    // A shown popover only follows the navigation.
    controller->showPopover(std::string("folder-8"));
    EXPECT_EQ(model.epoch, 1);
    EXPECT_EQ(model.navigations.size(), 2u);

    // Closing and reopening with toggle puts the focus back on the search field and counts one
    // focus reset.
    controller->toggle();
    controller->toggle();
    EXPECT_TRUE(model.focusOnSearch);
    EXPECT_EQ(model.focusResets, 1);
}

TEST_F(MenuBarControllerTest, ClosingTwiceClosesOnce) {
    auto controller = make();
    controller->toggle();
    // The model's close callback is copied and called twice, five seconds apart.
    const auto close = model.close;
    close();
    clock.advance(5s);
    pointer = kIcon.center();
    close();
    controller->closeOnOutsideClick(QPoint(0, 700));
    controller->applicationStateChanged(Qt::ApplicationInactive);
    // The later close paths (a second close, an outside click, an inactive state) must all find
    // the popover already closed: each close log line appears once and the monitor stops once.
    EXPECT_EQ(log.count("popoverShouldClose — "), 1u);
    EXPECT_EQ(log.count("popoverShouldClose stack: "), 1u);
    EXPECT_EQ(log.count("popover did close"), 1u);
    EXPECT_EQ(clicks->stops, 1);
    // The close time did not move: a click on the icon now reopens.
    statusItem->activate(StatusItem::Activation::Trigger);
    EXPECT_TRUE(controller->isShown());
}

TEST_F(MenuBarControllerTest, ClicksInsideTheFrameAndAGoneControllerCloseNothing) {
    auto controller = make();
    controller->toggle();
    // A click at the frame's centre is inside and keeps the popover shown; bottomRight() is the
    // last pixel inside, so one pixel further down and right is outside and closes it.
    controller->closeOnOutsideClick(controller->window().frameGeometry().center());
    EXPECT_TRUE(controller->isShown());
    controller->closeOnOutsideClick(controller->window().frameGeometry().bottomRight() + QPoint(1, 1));
    EXPECT_FALSE(controller->isShown());

    // closeAction outlives the controller; calling it after reset must do nothing.
    auto close = controller->closeAction();
    controller.reset();
    close();  // nothing left to close
}

TEST_F(MenuBarControllerTest, MacSettingsBeforeTheFirstShowOpensOnTheNextTurn) {
    auto controller = make();
    int opened = 0;
    // Before any show, the settings action has not been captured: the call shows the popover, logs
    // that, and defers the action by one event-loop turn, which the processEvents below runs.
    controller->openMacSettingsFromMenu();
    EXPECT_TRUE(controller->isShown());
    EXPECT_TRUE(log.contains("action not captured yet"));
    // What the popover view does when it is shown.
    model.settingsAction = [&opened] { ++opened; };
    EXPECT_EQ(opened, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, 1);

    // Now that the action is captured, a second call runs it at once, with no event processing.
    controller->openMacSettingsFromMenu();
    EXPECT_EQ(opened, 2);
}

TEST_F(MenuBarControllerTest, MacSettingsWithoutAnyCaptureEndsInTheErrorLine) {
    auto controller = make();
    // If nothing has been captured by the deferred turn, the last log record is an Error
    // containing "still unavailable".
    controller->openMacSettingsFromMenu();
    QCoreApplication::processEvents();
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::Error);
    EXPECT_NE(records.back().message.find("still unavailable"), std::string::npos);
}

TEST_F(MenuBarControllerTest, MenuHasItsEntriesAndControlClickPopsItAtThePointer) {
    auto controller = make();
    auto menu = controller->makeStatusMenu();
    QStringList titles;
    for (QAction* action : menu->actions()) {
        // Separators are written as "-" so that the expected list can show where they fall.
        titles << (action->isSeparator() ? QString("-") : action->text());
    }
    EXPECT_EQ(titles, (QStringList{"Open Quorvane", "Quorvane Mac Settings", "Quorvane Safari Settings", "-",
                                   "Quit Quorvane"}));
    EXPECT_EQ(menu->actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    ASSERT_NE(statusItem->contextMenu(), nullptr);

    // A Trigger activation with Control held does not show the popover, and neither does a Context
    // activation; a plain Trigger does.
    modifiers = Qt::ControlModifier;
    statusItem->activate(StatusItem::Activation::Trigger);
    EXPECT_FALSE(controller->isShown());
    modifiers = {};
    statusItem->activate(StatusItem::Activation::Context);
    EXPECT_FALSE(controller->isShown());
    statusItem->activate(StatusItem::Activation::Trigger);
    EXPECT_TRUE(controller->isShown());

    // Opening extension settings passes "settings=1" to openExtensionOptions and leaves the
    // popover closed.
    controller->openExtensionSettingsFromMenu();
    EXPECT_EQ(optionHashes, std::vector<std::string>{"settings=1"});
    EXPECT_FALSE(controller->isShown());
}

TEST_F(MenuBarControllerTest, WithoutATrayTheHotKeyShowsThePopoverTopRight) {
    auto controller = make(false);
    controller->toggle();
    ASSERT_TRUE(controller->isShown());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // right() is the last pixel column, so right()+1 is the edge; the window starts its own width
    // plus 8 px to the left of it, and 8 px below the top.
    EXPECT_EQ(controller->window().pos(),
              QPoint(available.right() + 1 - 8 - PopoverWindow::kSize.width(), available.top() + 8));
}

TEST_F(MenuBarControllerTest, ShownUnderTheIcon) {
    auto controller = make();
    controller->toggle();
    // For kIcon the top is 24, the row after the icon's last row, and the window's horizontal
    // middle lines up with the icon's at 300 + 12 = 312.
    EXPECT_EQ(controller->window().geometry().top(), kIcon.bottom() + 1);
    EXPECT_EQ(controller->window().geometry().left() + PopoverWindow::kSize.width() / 2,
              kIcon.left() + kIcon.width() / 2);
}

TEST_F(MenuBarControllerTest, TypingOnARowFillsTheFieldAndAReopenFindsTheFieldAfresh) {
    auto controller = make();
    controller->toggle();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->window()));
    model.focusOnSearch = false;  // the key handler moved it to a row
    content->search->setText("xy");
    content->list->setFocus();
    // A plain A pressed while a list row has the focus is appended to the search text "xy", and
    // the focus moves to the field.
    QTest::keyClick(controller->window().windowHandle(), Qt::Key_A);
    EXPECT_EQ(content->search->text(), "xya");
    EXPECT_TRUE(content->search->hasFocus());

    // A press that is not typing leaves the focus where it is.
    content->list->setFocus();
    QTest::keyClick(controller->window().windowHandle(), Qt::Key_Down);
    EXPECT_TRUE(content->list->hasFocus());

    controller->toggle();
    auto* fresh = new SearchAndList;
    // New content is set while the popover is closed; after the reopen, the redirect reaches this
    // field and fills it with "b", so it follows the current content, not the first.
    controller->window().setContent(fresh);
    controller->toggle();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->window()));
    model.focusOnSearch = false;
    fresh->list->setFocus();
    QTest::keyClick(controller->window().windowHandle(), Qt::Key_B);
    EXPECT_EQ(fresh->search->text(), "b");
}

// A window that bypasses the window manager gets no shadow: the popover draws
// its own 1 px edge in the palette's separator colour, around its content.
TEST_F(MenuBarControllerTest, ThePopoverDrawsAHairlineEdgeInTheSeparatorColour) {
    const QPalette original = QApplication::palette();
    // A light and a dark separator colour are both checked; QPalette::Mid is the colour the edge
    // is expected to take.
    for (const QColor separator : {QColor(0xB8, 0xB8, 0xB8), QColor(0x50, 0x50, 0x55)}) {
        SCOPED_TRACE(separator.name().toStdString());
        QPalette palette = original;
        palette.setColor(QPalette::Mid, separator);
        QApplication::setPalette(palette);
        auto controller = make();
        controller->toggle();
        PopoverWindow& window = controller->window();
        ASSERT_TRUE(window.isVisible());
        // The content is inset 1 px on every side, leaving a one-pixel ring for the edge.
        EXPECT_EQ(content->geometry(), window.rect().adjusted(1, 1, -1, -1));
        const QImage drawn = window.grab().toImage();
        const int w = drawn.width();
        const int h = drawn.height();
        for (const QPoint edge : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0),
                                  QPoint(w / 2, h - 1), QPoint(0, 0), QPoint(w - 1, h - 1)}) {
            EXPECT_EQ(drawn.pixelColor(edge), separator) << edge.x() << "," << edge.y();
        }
        // The pixel just inside the left edge belongs to the content and must not show the
        // separator colour.
        EXPECT_NE(drawn.pixelColor(1, h / 2), separator);
    }
    // Restores the palette so that later tests in this process see the original.
    QApplication::setPalette(original);
}

// `expected` is what popoverGeometry should return for a 400 x 560 request with the given icon and
// available area.
struct PlacementCase {
    const char* name;
    QRect available;
    QRect icon;
    QRect expected;
};

TEST(PopoverPlacement, BesideTheIconNeverOverItAndAlwaysWithinTheScreen) {
    const QSize wanted(400, 560);
    const QRect underTopPanel(0, 24, 1280, 776);
    const QRect wholeScreen(0, 0, 1280, 800);
    // Worked cases: an icon centred at x 612 gives 612 - 200 = 412 with the top at 24, just under
    // the icon. An icon centred at 1262 would give 1062, ending past 1279, so x becomes 1280 - 400
    // = 880. Under an icon 19 px tall in a 480 px area, the height shrinks to 480 - 19 = 461. With
    // no icon, the window sits at 1280 - 8 - 400 = 872 and 24 + 8 = 32.
    const PlacementCase cases[] = {
        {"under an icon in a top panel, centred on it", underTopPanel, QRect(600, 0, 24, 24),
         QRect(412, 24, 400, 560)},
        {"under it, pushed in from the right edge", underTopPanel, QRect(1250, 0, 24, 24),
         QRect(880, 24, 400, 560)},
        {"above an icon in a bottom panel", QRect(0, 0, 1280, 776), QRect(600, 776, 24, 24),
         QRect(412, 216, 400, 560)},
        {"right of an icon in a left panel", QRect(32, 0, 1248, 800), QRect(4, 300, 24, 24),
         QRect(32, 32, 400, 560)},
        {"left of an icon in a right panel, pushed up from the bottom", QRect(0, 0, 1248, 800),
         QRect(1252, 700, 24, 24), QRect(848, 240, 400, 560)},
        {"a panel that reserves no room: under an icon at the top right", wholeScreen, QRect(1256, 0, 24, 24),
         QRect(880, 24, 400, 560)},
        // 1024x600 device pixels at a scale of 1.25 with a 24 px tray at the top right.
        {"shortened to the room under the icon", QRect(0, 0, 819, 480), QRect(795, 0, 19, 19),
         QRect(419, 19, 400, 461)},
        {"beside the icon when the room under it is too short", QRect(0, 0, 320, 240), QRect(300, 0, 20, 20),
         QRect(0, 0, 300, 240)},
        {"over the icon only when no side has room", QRect(0, 0, 200, 150), QRect(180, 0, 20, 20),
         QRect(0, 0, 200, 150)},
        {"a box around the pointer that clicked an icon in a top panel", underTopPanel,
         QRect(688, -2, 24, 24), QRect(500, 24, 400, 560)},
        {"top right without the icon's place", underTopPanel, QRect(), QRect(872, 32, 400, 560)},
        {"top right, shortened, without the icon's place", QRect(0, 0, 819, 480), QRect(),
         QRect(411, 8, 400, 464)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = popoverGeometry(wanted, c.icon, c.available);
        EXPECT_EQ(placed, c.expected);
        EXPECT_TRUE(c.available.contains(placed));
        // The no-overlap check is skipped for areas narrower than 320 px, where the case with no
        // room on any side puts the popover over the icon.
        if (c.icon.isValid() && c.available.width() >= 320) {
            EXPECT_FALSE(placed.intersects(c.icon));
        }
    }
}

// The menu's Ctrl+Q from the popover's own widgets: taken before the search
// field or the list sees it, whatever has the focus; other chords pass.
TEST_F(MenuBarControllerTest, CtrlQQuitsFromThePopoverWhereverTheFocusIs) {
    int quits = 0;
    // The QuitShortcut counts quits; it is created before the controller and catches the chord in
    // the popover's widgets.
    QuitShortcut shortcut([&quits] { ++quits; });
    auto controller = make();
    controller->toggle();
    ASSERT_TRUE(controller->isShown());

    QTest::keyClicks(content->search, "ab");
    QTest::keyClick(content->search, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(content->search->text(), "ab");
    // The keypad flag does not make another chord.
    QTest::keyClick(content->search, Qt::Key_Q, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(quits, 2);
    QTest::keyClick(content->list, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 3);

    // Only the exact Control chord counts: adding Shift or Alt, dropping Control, or using another
    // key leaves quits at 3 and the popover shown.
    for (Qt::KeyboardModifiers other : {Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier),
                                        Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier),
                                        Qt::KeyboardModifiers(Qt::NoModifier)}) {
        QTest::keyClick(content->search, Qt::Key_Q, other);
    }
    QTest::keyClick(content->search, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(quits, 3);
    EXPECT_TRUE(controller->isShown());
}

}  // namespace
}  // namespace quorvane
