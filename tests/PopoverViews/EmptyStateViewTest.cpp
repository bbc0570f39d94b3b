/*
 * Checks the view the popover puts in its content slot when there is nothing to list. The model is
 * changed one field at a time and settled, then the view's scenario kind, symbol name, texts,
 * label format and optional button and progress bar are read. One test presses the settings button
 * and reads the recorded events. Another renders the symbol under a light and a dark appearance
 * and counts pixels of the expected colour.
 */
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "Popover/Views/EmptyStateView.hpp"
#include "PopoverViewsTestSupport.hpp"

namespace quorvane::testing {
namespace {

class EmptyStateViewTest : public PopoverViewsTest {
  protected:
    // Null when the content slot holds some other widget, which the tests assert against before
    // use.
    EmptyStateView* emptyState() const { return slot<EmptyStateView>(PopoverSlot::content); }
};

TEST_F(EmptyStateViewTest, EachScenarioReadsExactly) {
    showPopover();
    using Kind = EmptyStateScenario::Kind;
    struct Case {
        std::function<void(PopoverViewModel&)> arrange;
        Kind kind;
        const char* symbol;
        QStringList texts;
        bool button;
    };
    const Case cases[] = {
        {[](PopoverViewModel& m) { m.searchText = std::string("  no such thing "); },
         Kind::searchZero,
         "magnifyingglass",
         {"No matches for \"  no such thing \"."},
         false},
        {[](PopoverViewModel& m) { m.searchText = std::string("<b>x</b>"); },
         Kind::searchZero,
         "magnifyingglass",
         {"No matches for \"<b>x</b>\"."},
         false},
        {[](PopoverViewModel& m) { m.isLoading = true; },
         Kind::loading,
         "",
         {QString::fromUtf8("Loading\u2026")},
         false},
        {[](PopoverViewModel& m) { m.readFailure = ReadFailure::permissionDenied; },
         Kind::permissionDenied,
         "lock.shield",
         {"Full Disk Access required",
          "Quorvane reads Safari's bookmarks file from your Library folder. This requires Full Disk "
          "Access.\n\n"
          "After granting access, quit and reopen Quorvane."},
         true},
        {[](PopoverViewModel& m) { m.readFailure = ReadFailure::unreadable; },
         Kind::readFailed,
         "exclamationmark.triangle",
         {"Couldn't read Safari's bookmarks."},
         false},
        {[](PopoverViewModel& m) {
             m.rootFolders = std::vector<RootFolder>{};
             m.folderById = FolderTable{};
         },
         Kind::noData,
         "bookmark",
         {"No bookmarks yet. Add some in Safari and they'll appear here."},
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.texts.join("|").toStdString());
        // Each row starts from a refreshed model with an empty search, then sets only its own
        // field.
        model->refresh();
        model->searchText = std::string();
        test.arrange(*model);
        settle();
        EmptyStateView* state = emptyState();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->scenario().kind, test.kind);
        EXPECT_STREQ(state->symbolName(), test.symbol);
        EXPECT_EQ(state->texts(), test.texts);
        // Plain text format keeps a search such as <b>x</b> from being rendered as markup, and
        // every label must be visible.
        for (QLabel* label : state->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_TRUE(label->isVisible());
        }
        EXPECT_EQ(state->settingsButton() != nullptr, test.button);
        // Only the permission row has a button and only the loading row has a progress bar.
        EXPECT_EQ(state->progress() != nullptr, test.kind == Kind::loading);
    }
}

TEST_F(EmptyStateViewTest, LoadingIsAnIndeterminateBarAndTheSettingsButtonOpensTheBookmarksFolder) {
    // The directory the button opens is created before the popover is shown.
    std::filesystem::create_directories(dir.path() / "Library" / "Safari");
    showPopover();
    model->isLoading = true;
    settle();
    ASSERT_NE(emptyState(), nullptr);
    QProgressBar* bar = emptyState()->progress();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    // A range of 0 to 0 makes the progress bar indeterminate.
    EXPECT_EQ(bar->maximum(), 0);

    model->isLoading = false;
    model->readFailure = ReadFailure::permissionDenied;
    settle();
    QPushButton* button = emptyState()->settingsButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Open System Settings");
    EXPECT_TRUE(button->isDefault());
    // With no focus policy, clicking the button leaves keyboard focus elsewhere, as the last check
    // confirms.
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_EQ(events,
              std::vector<std::string>{"open url file://" + (dir.path() / "Library" / "Safari").string()});
    EXPECT_NE(QApplication::focusWidget(), button);
}

TEST_F(EmptyStateViewTest, TheShieldIsOrangeAndTheOtherSymbolsSecondaryInEitherAppearance) {
    showPopover();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setDark(dark);
        for (auto failure : {ReadFailure::permissionDenied, ReadFailure::unreadable}) {
            model->readFailure = failure;
            settle();
            EmptyStateView* state = emptyState();
            ASSERT_NE(state, nullptr);
            const QImage image = picture(*state);
            const QColor text = state->palette().color(QPalette::WindowText);
            const QColor background = state->palette().color(QPalette::Window);
            // Secondary: the text colour at half opacity over the background.
            const QColor secondary((text.red() + background.red()) / 2,
                                   (text.green() + background.green()) / 2,
                                   (text.blue() + background.blue()) / 2);
            const bool orange = failure == ReadFailure::permissionDenied;
            ASSERT_NE(state->symbolWidget(), nullptr);
            const QRect symbol = state->symbolWidget()->geometry();
            // Pixels within 6 of a colour are counted in the symbol's rectangle. The shield must
            // pass the orange count and fail the secondary one, and the triangle the reverse.
            EXPECT_EQ(countColor(image, symbol, QColor(0xFF, 0x95, 0x00), 6) > 100, orange);
            EXPECT_EQ(countColor(image, symbol, secondary, 6) > 60, !orange);
        }
    }
}

}  // namespace
}  // namespace quorvane::testing
