#pragma once

#include <cstdint>

#include "Popover/FocusRegion.hpp"

namespace quorvane {

// The keys the popover binds. `command` stands for the platform's command
// modifier (Ctrl on Linux), `option` for Alt, `control` for a Control key
// apart from the command key (none on Linux). Only command and shift change
// what a key does; the others may be held as well.
struct KeyPress {
    enum class Key : std::uint8_t {
        tab,
        upArrow,
        downArrow,
        leftArrow,
        rightArrow,
        returnKey,  // Return and the keypad's Enter
        escape,
        home,
        end,
        pageUp,
        pageDown,
        f,          // the character "f"
        deleteKey,  // the character U+007F: Backspace
        other,
    };
    Key key = Key::other;
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
};

enum class KeyPressResult : std::uint8_t { handled, ignored };

// The popover model's keyboard operations, as the key bindings call them.
class KeyboardNavigating {
  public:
    virtual ~KeyboardNavigating() = default;

    virtual const FocusRegion& keyboardFocus() const = 0;
    virtual void setKeyboardFocus(FocusRegion focus) = 0;
    virtual bool navigationPathIsEmpty() const = 0;
    virtual void requestClosePopover() = 0;

    virtual void focusPreviousRegion() = 0;
    virtual void focusNextRegion() = 0;
    virtual void focusFirstRow() = 0;
    virtual void focusLastRow() = 0;
    virtual void moveFocusUp() = 0;
    virtual void moveFocusDown() = 0;
    virtual void moveFocusLeft() = 0;
    virtual void moveFocusRight() = 0;
    virtual void moveRowFocus(int offset) = 0;
    // True when the popover should close.
    virtual bool activateFocusedItem() = 0;
    virtual bool handleEscape() = 0;
    virtual void navigateBack() = 0;
    virtual void focusAfterNavigation() = 0;
};

// Turns a key press inside the popover into the model's keyboard operations
// and says whether the press is handled (it stops here) or ignored (the
// focused control, for example the search field's editor, gets it). Where the
// focus goes is always the model's decision.
class KeyboardNavModifier {
  public:
    explicit KeyboardNavModifier(KeyboardNavigating& model) : model_(model) {}

    KeyPressResult handle(const KeyPress& press);

    KeyPressResult handleModifiedKey(const KeyPress& press);
    KeyPressResult handleLeftArrow(const KeyPress& press);
    KeyPressResult handleRightArrow(const KeyPress& press);
    KeyPressResult handleReturn(const KeyPress& press);
    KeyPressResult handleEscape(const KeyPress& press);
    KeyPressResult handleFind(const KeyPress& press);
    KeyPressResult handleDelete(const KeyPress& press);
    KeyPressResult handlePageKey(const KeyPress& press);

  private:
    bool focusIs(FocusRegion::Case c) const { return model_.keyboardFocus().is(c); }

    KeyboardNavigating& model_;
};

}  // namespace quorvane
