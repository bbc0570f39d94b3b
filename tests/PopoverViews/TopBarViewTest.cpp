/*
 * Tests the popover's top bar through the PopoverViewsTest fixture. Each test shows the popover
 * and drives the gear button, search field or logo button with clicks, key events or model
 * assignments. It calls settle() before checking the model, the options fake's recorded hashes,
 * the event log and Qt focus. The model and the widgets are checked in both directions: widget
 * actions must write model fields, and model assignments must move focus, the gear's ring and the
 * field's text.
 */
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include "Popover/Views/TopBarView.hpp"
#include "PopoverViewsTestSupport.hpp"

namespace quorvane::testing {
namespace {

// The fixture adds the bar lookup and a key helper that routes keys through the focused widget.
class TopBarViewTest : public PopoverViewsTest {
  protected:
    // The slot pointer is dereferenced unchecked, and each test here calls showPopover() before
    // using it.
    TopBarView& bar() { return *slot<TopBarView>(PopoverSlot::topBar); }

    // A Return press as the keyboard delivers it to the focused widget.
    void pressReturn(bool autoRepeat, Qt::Key key = Qt::Key_Return) {
        // A keypad Enter carries KeypadModifier, as a real keyboard delivers it, and both keys
        // send "\r" as their text.
        QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier,
                        QStringLiteral("\r"), autoRepeat);
        // Sending to whatever widget has focus tests the focused widget's own key handling, not a
        // handler chosen by the test.
        QApplication::sendEvent(QApplication::focusWidget(), &press);
        settle();
    }
};

TEST_F(TopBarViewTest, TheGearRunsTheOptionsFlowWithTheEmptyHashAndClosesThroughTheView) {
    showPopover();
    QTest::mouseClick(bar().gearButton(), Qt::LeftButton);
    settle();
    // One click runs the options flow once with an empty hash. The event log shows the open first,
    // then the view closing.
    EXPECT_EQ(options->hashes, std::vector<std::string>{""});
    EXPECT_EQ(events, (std::vector<std::string>{"open ", "view close"}));
    // The click focused the gear, and the model follows.
    ASSERT_EQ(QApplication::focusWidget(), bar().gearButton());
    EXPECT_TRUE(model->focus->is(FocusRegion::Case::gear));

    pressReturn(false);
    pressReturn(false, Qt::Key_Enter);
    // Three runs so far: the click, Return and keypad Enter.
    EXPECT_EQ(options->hashes.size(), 3u);
    // Held: every repeat runs it again, and the release does nothing.
    pressReturn(true);
    pressReturn(true);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(bar().gearButton(), &release);
    settle();
    // The two auto-repeated presses add two more runs, making five, and the key release adds none.
    EXPECT_EQ(options->hashes, std::vector<std::string>(5, ""));
    EXPECT_EQ(QApplication::focusWidget(), bar().gearButton());
}

TEST_F(TopBarViewTest, TheGearsRingFollowsTheModelsFocusInTheAccentColour) {
    showPopover();
    OptionsGearButton& gear = *bar().gearButton();
    const QColor accent = gear.palette().color(QPalette::Highlight);
    EXPECT_FALSE(gear.ringShown());
    // Before the model focuses the gear, no pixel of the picture is near the palette's highlight
    // colour.
    EXPECT_EQ(countColor(picture(gear), gear.rect(), accent, 30), 0);

    model->focus = FocusRegion::gear();
    settle();
    EXPECT_TRUE(gear.ringShown());
    EXPECT_GT(countColor(picture(gear), gear.rect(), accent, 30), 30);

    model->focus = FocusRegion::search();
    settle();
    EXPECT_FALSE(gear.ringShown());
}

TEST_F(TopBarViewTest, TheFieldWritesEachCharacterAndTakesTheModelsTextOnlyWhenItDiffers) {
    showPopover();
    QLineEdit& field = *bar().searchField();
    EXPECT_FALSE(field.hasFrame());
    EXPECT_EQ(field.placeholderText(), "Search");
    std::vector<std::string> seen;
    auto watch = model->searchText.subscribe([&](const std::string& text) { seen.push_back(text); });
    // Cleared after subscribing, so only the values produced by typing are compared.
    seen.clear();
    QTest::keyClicks(&field, "ab");
    // Each keystroke writes the model at once, one value per character.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab"}));
    settle();

    field.setCursorPosition(1);
    model->searchText = std::string("ab");
    settle();
    // Assigning text equal to the field's text leaves the cursor where it was, which shows the
    // field was not rewritten.
    EXPECT_EQ(field.cursorPosition(), 1);

    model->searchText = std::string(" x <b>y</b> ");
    settle();
    // Leading and trailing spaces and tag-like text are kept verbatim: the text is neither trimmed
    // nor rendered as rich text.
    EXPECT_EQ(field.text(), " x <b>y</b> ");
    ASSERT_TRUE(view->setFocusState(FocusTarget::search()));
    EXPECT_EQ(QApplication::focusWidget(), &field);

    // The typing redirection looks for the first editable field: it is this one, the only one.
    std::vector<QLineEdit*> editable;
    // Only editable line edits count, since read-only ones cannot receive redirected typing.
    for (QLineEdit* edit : view->findChildren<QLineEdit*>()) {
        if (!edit->isReadOnly()) {
            editable.push_back(edit);
        }
    }
    EXPECT_EQ(editable, std::vector<QLineEdit*>{&field});
}

TEST_F(TopBarViewTest, TheLogoGoesHomeWithoutTakingTheFocusAndShowsAHand) {
    showPopover();
    QToolButton& logo = *bar().logoButton();
    EXPECT_EQ(logo.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(logo.toolTip(), "Back to Home");
    EXPECT_EQ(logo.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(bar().gearButton()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(bar().gearButton()->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(bar().searchField()->cursor().shape(), Qt::IBeamCursor);

    // This sets up a navigated, searched, gear-focused state so the logo click's reset can be seen
    // on each of the three.
    model->navigate("F1");
    model->searchText = std::string("one");
    model->focus = FocusRegion::gear();
    settle();
    QTest::mouseClick(&logo, Qt::LeftButton);
    settle();
    // The click clears the search text and the navigation stack. It moves focus to the search
    // field without the logo itself taking focus.
    EXPECT_TRUE(model->searchText->empty());
    EXPECT_TRUE(model->navigationDestinations->empty());
    EXPECT_TRUE(model->focus->is(FocusRegion::Case::search));
    EXPECT_EQ(QApplication::focusWidget(), bar().searchField());
    EXPECT_TRUE(bar().searchField()->text().isEmpty());
}

}  // namespace
}  // namespace quorvane::testing
