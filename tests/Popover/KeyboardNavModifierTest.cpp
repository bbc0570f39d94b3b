/*
 * Checks every binding of KeyboardNavModifier against a recording fake navigator. Each row sets
 * the focus, whether the navigation path is empty, and what activation and Escape answer, then
 * presses one key. The test then compares handled or ignored, the exact order of navigator calls,
 * and how many close requests were made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Popover/KeyboardNavModifier.hpp"

namespace quorvane {
namespace {

using Key = KeyPress::Key;

// Records the operations the bindings call; activation and Escape answer as
// told.
class RecordingNavigator final : public KeyboardNavigating {
  public:
    // The focus the fake reports to the bindings; setKeyboardFocus overwrites it.
    FocusRegion current;
    bool pathEmpty = true;
    // Return value of activateFocusedItem. The rows show that true leads the bindings to request
    // one close.
    bool activationCloses = false;
    // Return value of handleEscape, treated the same way as activation.
    bool escapeCloses = false;
    std::vector<std::string> calls;
    // Close requests are counted apart from calls, so the expected call lists never include them.
    int closes = 0;

    const FocusRegion& keyboardFocus() const override { return current; }
    void setKeyboardFocus(FocusRegion focus) override {
        // Only search versus any other focus is recorded, which is all the Command-F rows need.
        calls.push_back(focus.is(FocusRegion::Case::search) ? "setFocus(search)" : "setFocus(other)");
        current = std::move(focus);
    }
    bool navigationPathIsEmpty() const override { return pathEmpty; }
    void requestClosePopover() override { ++closes; }
    void focusPreviousRegion() override { calls.push_back("focusPreviousRegion"); }
    void focusNextRegion() override { calls.push_back("focusNextRegion"); }
    void focusFirstRow() override { calls.push_back("focusFirstRow"); }
    void focusLastRow() override { calls.push_back("focusLastRow"); }
    void moveFocusUp() override { calls.push_back("moveFocusUp"); }
    void moveFocusDown() override { calls.push_back("moveFocusDown"); }
    void moveFocusLeft() override { calls.push_back("moveFocusLeft"); }
    void moveFocusRight() override { calls.push_back("moveFocusRight"); }
    // The offset is recorded, so Page Up and Page Down show up as -10 and 10.
    void moveRowFocus(int offset) override {
        calls.push_back("moveRowFocus(" + std::to_string(offset) + ")");
    }
    bool activateFocusedItem() override {
        calls.push_back("activateFocusedItem");
        return activationCloses;
    }
    bool handleEscape() override {
        calls.push_back("handleEscape");
        return escapeCloses;
    }
    void navigateBack() override { calls.push_back("navigateBack"); }
    void focusAfterNavigation() override { calls.push_back("focusAfterNavigation"); }
};

const FocusRegion kSearch = FocusRegion::search();
const FocusRegion kGear = FocusRegion::gear();
// A bar item, which, unlike search, gear and plain rows, takes plain Left.
const FocusRegion kBar = FocusRegion::folderSelectorBar("__home__");
const FocusRegion kRow = FocusRegion::list("b1");
const FocusRegion kAction = FocusRegion::listAction("f1", ListAction::star);

// answers feeds both activationCloses and escapeCloses, since no row exercises both.
struct Row {
    const char* name;
    KeyPress press;
    FocusRegion focus;
    bool pathEmpty;
    bool answers;  // what activation or Escape returns
    std::vector<std::string> calls;
    KeyPressResult result;
    int closes;
};

// Command-Left and Delete call navigateBack then focusAfterNavigation only inside a folder and
// outside search. At top level or in search, Command-Left stays handled while Delete is ignored.
// Plain Left moves only on bar items and row actions, Right also on rows. Return on the gear is
// ignored without activating. Command-F moves focus to search, does nothing when already there,
// yet is still handled. Extra Option or Control does not change the arrow or Delete bindings, but
// Option-F is ignored.
TEST(KeyboardNavModifier, EveryRowOfTheBindingTable) {
    constexpr auto H = KeyPressResult::handled;
    constexpr auto I = KeyPressResult::ignored;
    const std::vector<std::string> back{"navigateBack", "focusAfterNavigation"};
    const Row rows[] = {
        {"Tab", {Key::tab}, kSearch, true, false, {"focusNextRegion"}, H, 0},
        {"Shift-Tab", {Key::tab, false, true}, kRow, true, false, {"focusPreviousRegion"}, H, 0},
        {"Shift-Control-Tab", {Key::tab, true, true}, kRow, true, false, {"focusPreviousRegion"}, H, 0},
        {"Up", {Key::upArrow}, kRow, true, false, {"moveFocusUp"}, H, 0},
        {"Command-Shift-Up", {Key::upArrow, true, true}, kRow, true, false, {"focusFirstRow"}, H, 0},
        {"Down", {Key::downArrow}, kSearch, true, false, {"moveFocusDown"}, H, 0},
        {"Command-Down", {Key::downArrow, true}, kRow, true, false, {"focusLastRow"}, H, 0},
        {"Command-Left in search", {Key::leftArrow, true}, kSearch, false, false, {}, H, 0},
        {"Command-Left inside a folder", {Key::leftArrow, true}, kRow, false, false, back, H, 0},
        {"Command-Left at the top level", {Key::leftArrow, true}, kRow, true, false, {}, H, 0},
        {"Left on a bar item", {Key::leftArrow}, kBar, true, false, {"moveFocusLeft"}, H, 0},
        {"Left on a row action", {Key::leftArrow}, kAction, true, false, {"moveFocusLeft"}, H, 0},
        {"Left on a row", {Key::leftArrow}, kRow, true, false, {}, I, 0},
        {"Left in search", {Key::leftArrow}, kSearch, true, false, {}, I, 0},
        {"Left on the gear", {Key::leftArrow}, kGear, true, false, {}, I, 0},
        {"Command-Right", {Key::rightArrow, true}, kRow, true, false, {}, I, 0},
        {"Right on a bar item", {Key::rightArrow}, kBar, true, false, {"moveFocusRight"}, H, 0},
        {"Right on a row", {Key::rightArrow}, kRow, true, false, {"moveFocusRight"}, H, 0},
        {"Right on a row action", {Key::rightArrow}, kAction, true, false, {"moveFocusRight"}, H, 0},
        {"Right in search", {Key::rightArrow}, kSearch, true, false, {}, I, 0},
        {"Right on the gear", {Key::rightArrow}, kGear, true, false, {}, I, 0},
        {"Return on the gear", {Key::returnKey}, kGear, true, true, {}, I, 0},
        {"Return opening a bookmark", {Key::returnKey}, kRow, true, true, {"activateFocusedItem"}, H, 1},
        {"Return entering a folder", {Key::returnKey}, kRow, true, false, {"activateFocusedItem"}, H, 0},
        {"Escape clearing", {Key::escape}, kSearch, true, false, {"handleEscape"}, H, 0},
        {"Escape at the top", {Key::escape}, kSearch, true, true, {"handleEscape"}, H, 1},
        {"Home", {Key::home}, kRow, true, false, {"focusFirstRow"}, H, 0},
        {"End", {Key::end}, kRow, true, false, {"focusLastRow"}, H, 0},
        {"Page Up", {Key::pageUp}, kRow, true, false, {"moveRowFocus(-10)"}, H, 0},
        {"Page Down", {Key::pageDown}, kRow, true, false, {"moveRowFocus(10)"}, H, 0},
        {"f", {Key::f}, kRow, true, false, {}, I, 0},
        {"Command-F in search", {Key::f, true}, kSearch, true, false, {}, H, 0},
        {"Command-F on the gear", {Key::f, true}, kGear, true, false, {"setFocus(search)"}, H, 0},
        {"Delete in search", {Key::deleteKey}, kSearch, false, false, {}, I, 0},
        {"Delete at the top level", {Key::deleteKey}, kRow, true, false, {}, I, 0},
        {"Delete inside a folder", {Key::deleteKey}, kRow, false, false, back, H, 0},
        {"another key", {Key::other}, kRow, false, false, {}, I, 0},
        // Other modifiers may be held as well.
        {"Option-Down", {.key = Key::downArrow, .option = true}, kRow, true, false, {"moveFocusDown"}, H, 0},
        {"Control-Option-Delete inside a folder",
         {.key = Key::deleteKey, .option = true, .control = true},
         kRow,
         false,
         false,
         back,
         H,
         0},
        {"Option-F", {.key = Key::f, .option = true}, kGear, true, false, {}, I, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh navigator per row keeps calls and closes from carrying over between rows.
        RecordingNavigator model;
        model.current = row.focus;
        model.pathEmpty = row.pathEmpty;
        model.activationCloses = row.answers;
        model.escapeCloses = row.answers;
        KeyboardNavModifier modifier(model);
        EXPECT_EQ(modifier.handle(row.press), row.result);
        // Calls are compared as an ordered list, so the order of navigateBack and
        // focusAfterNavigation matters.
        EXPECT_EQ(model.calls, row.calls);
        EXPECT_EQ(model.closes, row.closes);
    }
}

}  // namespace
}  // namespace quorvane
