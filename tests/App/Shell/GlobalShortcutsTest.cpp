/*
 * Checks that GlobalShortcuts stores a shortcut's text in user defaults under "quorvane.hotKey."
 * plus its name, answers "Ctrl+Y" for togglePopover when nothing is stored and nothing for unknown
 * names, and that on the offscreen platform nothing is grabbed and the unavailability is logged
 * exactly once.
 */
#include <gtest/gtest.h>

#include "App/Shell/GlobalShortcuts.hpp"
#include "Platform/Log.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane {
namespace {

TEST(GlobalShortcuts, StoresPortableTextUnderItsKeyAndFallsBackToTheDefault) {
    if (testing::qtApplication("offscreen") == nullptr) {
        GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    }
    LogCapture log;
    InMemoryUserDefaults defaults;
    GlobalShortcuts shortcuts(defaults);
    EXPECT_EQ(shortcuts.shortcut("togglePopover"), "Ctrl+Y");
    EXPECT_EQ(shortcuts.shortcut("somethingElse"), std::nullopt);

    int presses = 0;
    // The handler is registered before any change; presses stays zero because offscreen no key
    // press can reach it.
    shortcuts.onKeyDown(GlobalShortcuts::togglePopover(), [&presses] { ++presses; });
    shortcuts.setShortcut("togglePopover", "Ctrl+Shift+B");
    EXPECT_EQ(defaults.stringForKey("quorvane.hotKey.togglePopover"), "Ctrl+Shift+B");
    EXPECT_EQ(shortcuts.shortcut("togglePopover"), "Ctrl+Shift+B");

    // A cleared shortcut answers nothing rather than the default; only reset deletes the stored
    // key and brings "Ctrl+Y" back.
    shortcuts.setShortcut("togglePopover", std::nullopt);
    EXPECT_EQ(shortcuts.shortcut("togglePopover"), std::nullopt);

    shortcuts.reset("togglePopover");
    EXPECT_EQ(defaults.stringForKey("quorvane.hotKey.togglePopover"), std::nullopt);
    EXPECT_EQ(shortcuts.shortcut("togglePopover"), "Ctrl+Y");

    // Nothing can be grabbed offscreen; that is said once, as information.
    EXPECT_FALSE(shortcuts.isGrabbed("togglePopover"));
    EXPECT_EQ(log.count("Global hot keys are not available on the offscreen platform"), 1u);
    EXPECT_EQ(presses, 0);
}

}  // namespace
}  // namespace quorvane
