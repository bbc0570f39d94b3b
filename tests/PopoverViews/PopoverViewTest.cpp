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

// The model as the root view sees it, changed by the test.
class FakeBinding final : public PopoverViewBinding {
  public:
    FocusRegion currentFocus;
    std::int64_t epoch = 0;
    bool bar = true;
    std::string content = "list";
    std::vector<FocusTarget> mirrored;
    std::function<void()> settings;

    const FocusRegion& focus() const override { return currentFocus; }
    std::int64_t focusReassertEpoch() const override { return epoch; }
    bool showsFolderSelectorBar() const override { return bar; }
    bool showsConnectBanner() const override { return false; }
    bool showsUpdateBanner() const override { return false; }
    std::string contentKey() const override { return content; }
    bool contentIsList() const override { return content == "list"; }
    void setOpenSettingsAction(std::function<void()> action) override { settings = std::move(action); }
    void syncFocus(const FocusTarget& target) override {
        mirrored.push_back(target);
        if (!target.is(FocusTarget::Case::list)) {
            currentFocus = target.is(FocusTarget::Case::gear) ? FocusRegion::gear()
                           : target.is(FocusTarget::Case::bar)
                               ? FocusRegion::folderSelectorBar(target.itemId())
                               : FocusRegion::search();
        }
        changed.set(0);
    }
    Subscription observe(std::function<void()> onChange) override {
        return changed.subscribe([onChange](const int&) { onChange(); });
    }
    void publish() { changed.set(0); }

    Published<int> changed;
};

class RecordingNavigator final : public KeyboardNavigating {
  public:
    FocusRegion current;
    std::vector<std::string> calls;
    const FocusRegion& focus() const override { return current; }
    void setFocus(FocusRegion focus) override { current = std::move(focus); }
    bool navigationPathIsEmpty() const override { return true; }
    void closePopover() override { calls.push_back("close"); }
    void focusPreviousRegion() override { calls.push_back("previousRegion"); }
    void focusNextRegion() override { calls.push_back("nextRegion"); }
    void focusFirstRow() override {}
    void focusLastRow() override {}
    void moveFocusUp() override { calls.push_back("up"); }
    void moveFocusDown() override { calls.push_back("down"); }
    void moveFocusLeft() override {}
    void moveFocusRight() override {}
    void moveRowFocus(int) override {}
    bool activateFocusedItem() override { return false; }
    bool handleEscape() override { return true; }
    void navigateBack() override {}
    void focusAfterNavigation() override {}
};

// Plain widgets in the parts: a search field and a gear on top, one pill in
// the bar, a list as the content.
class PlainParts final : public PopoverContentFactory {
  public:
    QLineEdit* search = nullptr;
    QPushButton* gear = nullptr;
    QPushButton* pill = nullptr;
    QListWidget* list = nullptr;
    PopoverViewContext* context = nullptr;

    QWidget* make(PopoverSlot slot, PopoverViewContext& viewContext) override {
        context = &viewContext;
        switch (slot) {
            case PopoverSlot::topBar: {
                auto* bar = new QWidget;
                auto* layout = new QHBoxLayout(bar);
                search = new QLineEdit;
                gear = new QPushButton("gear");
                gear->setFocusPolicy(Qt::StrongFocus);
                layout->addWidget(search);
                layout->addWidget(gear);
                viewContext.bindFocus(search, FocusTarget::search());
                viewContext.bindFocus(gear, FocusTarget::gear());
                viewContext.attachKeyBindings(search);
                viewContext.attachKeyBindings(gear);
                return bar;
            }
            case PopoverSlot::folderSelectorBar:
                pill = new QPushButton("pill");
                pill->setFocusPolicy(Qt::StrongFocus);
                viewContext.bindFocus(pill, FocusTarget::bar("p1"));
                viewContext.attachKeyBindings(pill);
                return pill;
            case PopoverSlot::content:
                list = new QListWidget;
                list->addItems({"one", "two"});
                viewContext.bindFocus(list, FocusTarget::list());
                viewContext.attachKeyBindings(list);
                return list;
            default:
                return nullptr;
        }
    }
};

class PopoverViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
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
        ++model.epoch;
        model.publish();
        settle();
    }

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
    LogCapture log;
};

TEST_F(PopoverViewTest, ShowingProjectsTheModelsFocusAndPublishesTheSettingsAction) {
    show();
    EXPECT_TRUE(parts.search->hasFocus());
    EXPECT_EQ(view->focusState(), FocusTarget::search());
    ASSERT_TRUE(model.settings);
    model.settings();
    EXPECT_EQ(settingsOpened, 1);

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
    model.bar = false;
    model.publish();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(view->slotWidget(PopoverSlot::folderSelectorBar), nullptr);
    EXPECT_TRUE(model.mirrored.empty());
}

TEST_F(PopoverViewTest, AGearClickIsMirroredBackAndAListClickIsNot) {
    show();
    QTest::mouseClick(parts.gear, Qt::LeftButton);
    settle();
    ASSERT_EQ(model.mirrored, std::vector<FocusTarget>{FocusTarget::gear()});
    EXPECT_TRUE(model.currentFocus.is(FocusRegion::Case::gear));
    EXPECT_TRUE(log.contains("mirror back gear; vm was search"));

    model.currentFocus = FocusRegion::list("r2");
    model.publish();
    settle();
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
    EXPECT_EQ(navigator.calls, (std::vector<std::string>{"nextRegion", "previousRegion"}));

    QTest::keyClick(parts.search, Qt::Key_Left);
    EXPECT_EQ(parts.search->cursorPosition(), 2);
    QTest::keyClick(parts.search, Qt::Key_Backspace);
    EXPECT_EQ(parts.search->text(), "ac");

    navigator.calls.clear();
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(parts.search, &repeat);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(parts.search, &release);
    EXPECT_EQ(navigator.calls, std::vector<std::string>{"down"});

    // Escape with nothing to clear closes through the model.
    QTest::keyClick(parts.search, Qt::Key_Escape);
    EXPECT_EQ(navigator.calls.back(), "close");
}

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
    view->openFullDiskAccessSettings();
    EXPECT_TRUE(opened.empty());
    std::filesystem::create_directories(dir / "Library/Safari");
    view->openFullDiskAccessSettings();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "file://" + (dir / "Library/Safari").string());
}

}  // namespace
}  // namespace quorvane
