#pragma once

#include <QString>
#include <Qt>

namespace quorvane {

// Which key presses inside the popover are plain typing that belongs in the
// search field. A press that is redirected moves the keyboard focus into the
// field before the press is delivered, so the character lands there.
class KeyRedirectPolicy {
  public:
    KeyRedirectPolicy() = delete;

    // Keys that never type, whatever text they carry (keypad Enter carries
    // "\r", Backspace "\b").
    static bool isNonTextKey(int key);

    // True when the focus is to be left alone: a Control, Alt or Meta chord, a
    // press while the search field has the focus already, a non-text key, a
    // press without text (a dead key), or text with a character that is not a
    // letter, number, punctuation, symbol or blank. Shift, the keypad and AltGr
    // do not block.
    static bool shouldSkipRedirect(bool inSearch, Qt::KeyboardModifiers modifiers, int key,
                                   const QString& text);
};

}  // namespace quorvane
