/*
 * Dispatches each key press by key to one handler, which calls the model's keyboard operations and
 * returns handled or ignored; ignored presses reach the focused control. Handlers read the current
 * focus through focusIs before acting. Going back always calls navigateBack and then
 * focusAfterNavigation, in that order.
 */
#include "Popover/KeyboardNavModifier.hpp"

namespace quorvane {

using Key = KeyPress::Key;
using Case = FocusRegion::Case;

KeyPressResult KeyboardNavModifier::handle(const KeyPress& press) {
    switch (press.key) {
        case Key::tab:
        case Key::upArrow:
        case Key::downArrow:
            return handleModifiedKey(press);
        case Key::leftArrow:
            return handleLeftArrow(press);
        case Key::rightArrow:
            return handleRightArrow(press);
        case Key::returnKey:
            return handleReturn(press);
        case Key::escape:
            return handleEscape(press);
        case Key::home:
        case Key::end:
        case Key::pageUp:
        case Key::pageDown:
            return handlePageKey(press);
        case Key::f:
            return handleFind(press);
        case Key::deleteKey:
            return handleDelete(press);
        // Keys the popover does not bind are ignored.
        case Key::other:
            break;
    }
    return KeyPressResult::ignored;
}

KeyPressResult KeyboardNavModifier::handleModifiedKey(const KeyPress& press) {
    switch (press.key) {
        case Key::tab:
            // Tab is always handled, so the focused control never receives it; Shift reverses the
            // region order.
            press.shift ? model_.focusPreviousRegion() : model_.focusNextRegion();
            return KeyPressResult::handled;
        case Key::upArrow:
            // Command-Up jumps to the first row instead of moving one step.
            press.command ? model_.focusFirstRow() : model_.moveFocusUp();
            return KeyPressResult::handled;
        case Key::downArrow:
            press.command ? model_.focusLastRow() : model_.moveFocusDown();
            return KeyPressResult::handled;
        default:
            return KeyPressResult::ignored;
    }
}

KeyPressResult KeyboardNavModifier::handleLeftArrow(const KeyPress& press) {
    if (press.command) {
        // Swallowed in the search field too, so the editor's own Command-Left never
        // runs.
        if (!focusIs(Case::search) && !model_.navigationPathIsEmpty()) {
            model_.navigateBack();
            model_.focusAfterNavigation();
        }
        return KeyPressResult::handled;
    }
    // Plain Left moves only within the bar or among a row's controls; elsewhere, including the
    // search field, the focused control gets it.
    if (focusIs(Case::folderSelectorBar) || focusIs(Case::listAction)) {
        model_.moveFocusLeft();
        return KeyPressResult::handled;
    }
    return KeyPressResult::ignored;
}

KeyPressResult KeyboardNavModifier::handleRightArrow(const KeyPress& press) {
    // Right is left to the search field's editor and to the gear, and Command-Right is never
    // taken; with any other focus it is handled.
    if (press.command || focusIs(Case::search) || focusIs(Case::gear)) {
        return KeyPressResult::ignored;
    }
    model_.moveFocusRight();
    return KeyPressResult::handled;
}

KeyPressResult KeyboardNavModifier::handleReturn(const KeyPress&) {
    // The gear opens the options with its own Return.
    if (focusIs(Case::gear)) {
        return KeyPressResult::ignored;
    }
    // Return is handled even when activation does not close the popover, so the focused control
    // never receives it.
    if (model_.activateFocusedItem()) {
        model_.requestClosePopover();
    }
    return KeyPressResult::handled;
}

KeyPressResult KeyboardNavModifier::handleEscape(const KeyPress&) {
    // The model decides whether Escape closes the popover; the press itself is always handled.
    if (model_.handleEscape()) {
        model_.requestClosePopover();
    }
    return KeyPressResult::handled;
}

KeyPressResult KeyboardNavModifier::handleFind(const KeyPress& press) {
    if (!press.command) {
        return KeyPressResult::ignored;
    }
    // Command-F with the focus already on search is still handled, and the focus is left
    // unchanged.
    if (!focusIs(Case::search)) {
        model_.setKeyboardFocus(FocusRegion::search());
    }
    return KeyPressResult::handled;
}

KeyPressResult KeyboardNavModifier::handleDelete(const KeyPress&) {
    // Backspace in the search field edits its text; elsewhere it goes back one level, but only
    // when there is a level to go back to.
    if (focusIs(Case::search) || model_.navigationPathIsEmpty()) {
        return KeyPressResult::ignored;
    }
    model_.navigateBack();
    model_.focusAfterNavigation();
    return KeyPressResult::handled;
}

KeyPressResult KeyboardNavModifier::handlePageKey(const KeyPress& press) {
    switch (press.key) {
        case Key::home:
            model_.focusFirstRow();
            break;
        case Key::end:
            model_.focusLastRow();
            break;
        case Key::pageUp:
            // Page Up and Page Down move the row focus by ten rows up or down.
            model_.moveRowFocus(-10);
            break;
        case Key::pageDown:
            model_.moveRowFocus(10);
            break;
        default:
            return KeyPressResult::ignored;
    }
    return KeyPressResult::handled;
}

}  // namespace quorvane
