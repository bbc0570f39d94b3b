/*
 * Checks KeyRedirectPolicy::shouldSkipRedirect against a table of key presses, each given with its
 * modifiers, key code, produced text and whether the search field already holds the focus.
 * Printable text typed outside the field must not be skipped, including shifted, keypad, AltGr,
 * combining-mark and emoji input. Input already in the field must be skipped, as must Control, Alt
 * or Meta chords, dead keys, editing, navigation and function keys, and any text that holds a
 * control character.
 */
#include <gtest/gtest.h>

#include "Popover/Views/KeyRedirectPolicy.hpp"

namespace quorvane {
namespace {

// One table row: `skip` is the expected return value, and `name` only labels failures.
struct RedirectCase {
    const char* name;
    bool inSearch;
    Qt::KeyboardModifiers modifiers;
    int key;
    QString text;
    bool skip;
};

// The Key_unknown rows show that the text alone can decide: "e" followed by a combining acute
// passes, while "a\x01" is skipped because of its second character.
TEST(KeyRedirectPolicy, OnlyPlainTypingOutsideTheFieldIsRedirected) {
    const RedirectCase cases[] = {
        {"letter", false, {}, Qt::Key_A, "a", false},
        {"shift letter", false, Qt::ShiftModifier, Qt::Key_A, "A", false},
        {"digit on the keypad", false, Qt::KeypadModifier, Qt::Key_5, "5", false},
        {"space", false, {}, Qt::Key_Space, " ", false},
        {"punctuation", false, {}, Qt::Key_Period, ".", false},
        {"symbol", false, {}, Qt::Key_Plus, "+", false},
        {"AltGr character", false, Qt::GroupSwitchModifier, Qt::Key_At, "@", false},
        {"accented letter and its mark", false, {}, Qt::Key_unknown, QString::fromUtf8("e\u0301"), false},
        {"emoji", false, {}, Qt::Key_unknown, QString::fromUtf8("\U0001F600"), false},
        {"already in the field", true, {}, Qt::Key_A, "a", true},
        {"control letter", false, Qt::ControlModifier, Qt::Key_F, "\x06", true},
        {"alt letter", false, Qt::AltModifier, Qt::Key_A, "a", true},
        {"meta letter", false, Qt::MetaModifier, Qt::Key_A, "a", true},
        {"dead key", false, {}, Qt::Key_Dead_Acute, "", true},
        {"keypad Enter", false, Qt::KeypadModifier, Qt::Key_Enter, "\r", true},
        {"Return", false, {}, Qt::Key_Return, "\r", true},
        {"Tab", false, {}, Qt::Key_Tab, "\t", true},
        {"Backtab", false, Qt::ShiftModifier, Qt::Key_Backtab, "", true},
        {"Backspace", false, {}, Qt::Key_Backspace, "\b", true},
        {"Delete", false, {}, Qt::Key_Delete, "\x7f", true},
        {"Escape", false, {}, Qt::Key_Escape, "\x1b", true},
        {"Home", false, {}, Qt::Key_Home, "", true},
        {"End", false, {}, Qt::Key_End, "", true},
        {"Page Up", false, {}, Qt::Key_PageUp, "", true},
        {"Page Down", false, {}, Qt::Key_PageDown, "", true},
        {"Left", false, {}, Qt::Key_Left, "", true},
        {"Right", false, {}, Qt::Key_Right, "", true},
        {"Up", false, {}, Qt::Key_Up, "", true},
        {"Down", false, {}, Qt::Key_Down, "", true},
        {"F1", false, {}, Qt::Key_F1, "", true},
        {"F12", false, {}, Qt::Key_F12, "", true},
        {"control character in text", false, {}, Qt::Key_unknown, "a\x01", true},
        {"line feed", false, {}, Qt::Key_unknown, "\n", true},
    };
    // SCOPED_TRACE tags any failing EXPECT with the row's name, so a failure inside the loop names
    // its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyRedirectPolicy::shouldSkipRedirect(c.inSearch, c.modifiers, c.key, c.text), c.skip);
    }
}

}  // namespace
}  // namespace quorvane
