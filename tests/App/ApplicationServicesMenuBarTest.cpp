#include <gtest/gtest.h>

#include <QTest>

#include "App/ApplicationServices.hpp"
#include "App/ModalRunner.hpp"
#include "Platform/Log.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane {
namespace {

TEST(ApplicationServicesMenuBar, TheHotKeyAndToggleReachThePopoverAndItsViewClosesIt) {
    // A null result means no offscreen Qt application could be had in this process; the skip
    // message says the test then needs a process of its own.
    if (testing::qtApplication("offscreen") == nullptr) {
        GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    }
    LogCapture log;
    ManualMainQueue mainQueue;
    InMemoryUserDefaults defaults;
    ScriptedModalRunner alerts;
    ApplicationServices services(mainQueue, std::nullopt, AppGroupManager::shared(), defaults, alerts);
    services.togglePopover();  // nothing to toggle yet
    EXPECT_EQ(services.menuBar(), nullptr);
    // Search results have nothing to reach yet.
    EXPECT_FALSE(services.showPopoverAtFolder("f1"));
    // Before createMenuBar, the bookmark lookup yields nullopt, and starting the Spotlight indexer
    // leaves no indexer behind.
    EXPECT_EQ(services.bookmarkURL("b1"), std::nullopt);
    services.startSpotlightIndexer([](const UserActivity&) {});
    EXPECT_EQ(services.spotlightIndexer(), nullptr);

    int toggles = 0;
    services.registerHotKey([&toggles] { ++toggles; });
    // The offscreen platform offers no global hot keys, so registration only logs that. The second
    // check proves the platform is the reason given, not the build.
    EXPECT_TRUE(log.contains("Global hot keys are not available on the offscreen platform"));
    EXPECT_FALSE(log.contains("not available in this build"));
    EXPECT_EQ(services.shortcuts().shortcut("togglePopover"), "Ctrl+Y");

    testing::RecordingMenuBarModel model;
    testing::FakeBinding binding;
    testing::RecordingNavigator navigation;
    testing::PlainParts parts;
    services.createMenuBar(model, binding, navigation, parts, {});
    ASSERT_NE(services.menuBar(), nullptr);
    services.togglePopover();
    // The cast relies on createMenuBar having made a MenuBarController behind the menuBar pointer.
    auto* controller = static_cast<MenuBarController*>(services.menuBar());
    EXPECT_TRUE(controller->isShown());
    EXPECT_EQ(model.epoch, 1);

    // The parts close the popover through the view's close action.
    ASSERT_NE(parts.context, nullptr);
    parts.context->closePopover();
    EXPECT_FALSE(controller->isShown());
    // So does the model's.
    services.togglePopover();
    // The toggle above showed the popover again, so this checks that the model's close hides it
    // too.
    model.close();
    EXPECT_FALSE(controller->isShown());

    // A folder chosen in the desktop's search shows the popover there.
    EXPECT_TRUE(services.showPopoverAtFolder("f1"));
    EXPECT_TRUE(controller->isShown());
    // Unlike the same call before createMenuBar, this one succeeds, and the model records f1 as
    // its only navigation.
    EXPECT_EQ(model.navigations, std::vector<std::string>{"f1"});
}

}  // namespace
}  // namespace quorvane
