/*
 * Tests how the popover view turns the model's published focus into Qt focus, sends user focus
 * changes back to the model, limits focus repairs per epoch, routes keys to the navigator and
 * opens the bookmarks folder. The fixture builds the view over a fake binding, a recording
 * navigator and plain parts. Its services count closes and settings opens and record the URLs they
 * are asked to open. show() follows the controller's order: first an active window, then a new
 * epoch published, then the event queue drained.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include "Platform/Log.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/QtTestApplication.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::FakeBinding;
using testing::PlainParts;
using testing::RecordingNavigator;

class PopoverViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without an offscreen Qt application in this process the test is skipped, not failed.
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        // The services are, in order, a close counter, a settings counter, a URL recorder and a
        // plist path inside the temporary directory, so each test can see which service the view
        // called.
        view = std::make_unique<PopoverView>(
            model, navigator, parts,
            PopoverView::Services{[this] { ++closes; }, [this] { ++settingsOpened; },
                                  [this](const std::string& url) { opened.push_back(url); },
                                  (dir / "Library/Safari/Bookmarks.plist").string()});
    }

    // Shows the view as the controller does: the window, then a new epoch.
    void show() {
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // The epoch is bumped before publishing; the repair-bound test shows that a new epoch
        // restores the focus repair allowance.
        ++model.epoch;
        model.publish();
        settle();
    }

    // Ten passes of processEvents let events posted while handling earlier events (focus changes,
    // republishes) also run; it is a fixed count, not a wait for idle.
    static void settle() {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
        }
    }

    testing::TempDir dir;
    FakeBinding model;
    RecordingNavigator navigator;
    PlainParts parts;
    int closes = 0;
    int settingsOpened = 0;
    std::vector<std::string> opened;
    std::unique_ptr<PopoverView> view;
    // Captures log lines so tests can assert on the view's focus diagnostics with contains and
    // count.
    LogCapture log;
};

TEST_F(PopoverViewTest, ShowingProjectsTheModelsFocusAndPublishesTheSettingsAction) {
    show();
    EXPECT_TRUE(parts.search->hasFocus());
    EXPECT_EQ(view->focusState(), FocusTarget::search());
    // The settings action is one the view published into the model; calling it must reach the
    // view's settings service.
    ASSERT_TRUE(model.settings);
    model.settings();
    EXPECT_EQ(settingsOpened, 1);

    // Moving the model's focus to the list and republishing must move Qt focus too; the log line
    // names the UI focus it replaced.
    model.currentFocus = FocusRegion::list("r1");
    model.publish();
    settle();
    EXPECT_TRUE(parts.list->hasFocus());
    EXPECT_TRUE(log.contains("project list over ui=search"));
}

TEST_F(PopoverViewTest, ThreeFocusLossesGiveTwoRepairsAndOneBoundLine) {
    show();
    for (int loss = 1; loss <= 3; ++loss) {
        SCOPED_TRACE(loss);
        parts.search->clearFocus();
        settle();
        // Repairs are expected for losses 1 and 2 but not for loss 3, where the bound is reached,
        // focus stays lost and focusState becomes empty.
        EXPECT_EQ(parts.search->hasFocus(), loss < 3);
    }
    EXPECT_EQ(log.count("focus repair bound reached for"), 1u);
    EXPECT_EQ(view->focusState(), std::nullopt);

    // A new epoch gives a new allowance.
    ++model.epoch;
    model.publish();
    settle();
    EXPECT_TRUE(parts.search->hasFocus());
}

TEST_F(PopoverViewTest, ARebuiltFocusedPillLeavesQtsFocusEmpty) {
    model.currentFocus = FocusRegion::folderSelectorBar("p1");
    show();
    ASSERT_TRUE(parts.pill->hasFocus());
    // Dropping the bar rebuilds the view without the focused pill, so its slot is empty and no
    // widget has focus.
    model.bar = false;
    model.publish();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(view->slotWidget(PopoverSlot::folderSelectorBar), nullptr);
    // The focus lost to the rebuild must not be reported back to the model as a user change.
    EXPECT_TRUE(model.mirrored.empty());
}

TEST_F(PopoverViewTest, AGearClickIsMirroredBackAndAListClickIsNot) {
    show();
    QTest::mouseClick(parts.gear, Qt::LeftButton);
    settle();
    ASSERT_EQ(model.mirrored, std::vector<FocusTarget>{FocusTarget::gear()});
    // The click is mirrored once and the model's focus follows it, with the log naming the
    // previous model focus.
    EXPECT_TRUE(model.currentFocus.is(FocusRegion::Case::gear));
    EXPECT_TRUE(log.contains("mirror back gear; vm was search"));

    model.currentFocus = FocusRegion::list("r2");
    model.publish();
    settle();
    // The list already holds the model's focus, so clicking it adds no second mirror.
    QTest::mouseClick(parts.list->viewport(), Qt::LeftButton);
    settle();
    EXPECT_EQ(model.mirrored.size(), 1u);
}

TEST_F(PopoverViewTest, KeyBindingsTakeTabAndLeaveTheEditorItsKeys) {
    show();
    parts.search->setText("abc");
    QTest::keyClick(parts.search, Qt::Key_Tab);
    QTest::keyClick(parts.search, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(parts.search->hasFocus());
    // Tab and Backtab become region moves on the navigator while Qt focus stays in the search
    // field.
    EXPECT_EQ(navigator.calls, (std::vector<std::string>{"nextRegion", "previousRegion"}));

    QTest::keyClick(parts.search, Qt::Key_Left);
    // Left and Backspace stay with the editor: in "abc" the cursor moves from 3 to 2, and
    // Backspace removes the "b", giving "ac".
    EXPECT_EQ(parts.search->cursorPosition(), 2);
    QTest::keyClick(parts.search, Qt::Key_Backspace);
    EXPECT_EQ(parts.search->text(), "ac");

    navigator.calls.clear();
    // An autorepeat press of Down and then its release must give exactly one navigator call, so
    // the release is not treated as a second press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(parts.search, &repeat);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(parts.search, &release);
    EXPECT_EQ(navigator.calls, std::vector<std::string>{"down"});

    // Escape with nothing to clear closes through the model.
    QTest::keyClick(parts.search, Qt::Key_Escape);
    EXPECT_EQ(navigator.calls.back(), "close");
}

// Control counts as command, Backtab as tab with shift, keypad Enter and Return as returnKey,
// Backspace as deleteKey, and forward Delete and letters other than F as other.
TEST(KeyboardNavBindings, QtKeysBecomeTheBindingsKeys) {
    if (testing::qtApplication("offscreen") == nullptr) {
        GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    }
    using Key = KeyPress::Key;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        Key expected;
        bool command;
        bool shift;
    };
    const Case cases[] = {
        {Qt::Key_Backtab, Qt::ShiftModifier, Key::tab, false, true},
        {Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, Key::tab, true, true},
        {Qt::Key_Enter, Qt::KeypadModifier, Key::returnKey, false, false},
        {Qt::Key_Return, {}, Key::returnKey, false, false},
        {Qt::Key_Backspace, {}, Key::deleteKey, false, false},
        {Qt::Key_F, Qt::ControlModifier, Key::f, true, false},
        {Qt::Key_Up, Qt::ControlModifier, Key::upArrow, true, false},
        {Qt::Key_PageDown, {}, Key::pageDown, false, false},
        {Qt::Key_Delete, {}, Key::other, false, false},
        {Qt::Key_A, {}, Key::other, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto press = KeyboardNavBindings::keyPress(QKeyEvent(QEvent::KeyPress, c.key, c.modifiers));
        EXPECT_EQ(press.key, c.expected);
        EXPECT_EQ(press.command, c.command);
        EXPECT_EQ(press.shift, c.shift);
    }
}

TEST_F(PopoverViewTest, FullDiskAccessOpensTheBookmarksFolderOnlyWhenItExists) {
    // Needs no show; with Library/Safari absent nothing is opened, and once the folder exists one
    // file URL of the folder (not of the plist) is opened.
    view->openFullDiskAccessSettings();
    EXPECT_TRUE(opened.empty());
    std::filesystem::create_directories(dir / "Library/Safari");
    view->openFullDiskAccessSettings();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "file://" + (dir / "Library/Safari").string());
}

}  // namespace
}  // namespace quorvane
