#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "App/AppTestSupport.hpp"
#include "App/ModalRunner.hpp"
#include "App/Settings/SettingsWindow.hpp"
#include "App/Shell/ApplicationServices.hpp"
#include "App/Shell/QtPlatform.hpp"
#include "Join/AppGroupDataStore.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/KeychainManager.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/QtTestApplication.hpp"
#include "Support/TempDir.hpp"
#include "fixture/ContainerFixture.hpp"

namespace quorvane {
namespace {

TEST(ApplicationServicesMenuBar, TheHotKeyAndToggleReachThePopoverAndItsViewClosesIt) {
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
    EXPECT_EQ(services.bookmarkURL("b1"), std::nullopt);
    services.startSpotlightIndexer([](const UserActivity&) {});
    EXPECT_EQ(services.spotlightIndexer(), nullptr);

    int toggles = 0;
    services.registerHotKey([&toggles] { ++toggles; });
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
    auto* controller = static_cast<MenuBarController*>(services.menuBar());
    EXPECT_TRUE(controller->isShown());
    EXPECT_EQ(model.epoch, 1);

    // The parts close the popover through the view's close action.
    ASSERT_NE(parts.context, nullptr);
    parts.context->closePopover();
    EXPECT_FALSE(controller->isShown());
    // So does the model's.
    services.togglePopover();
    model.close();
    EXPECT_FALSE(controller->isShown());

    // A folder chosen in the desktop's search shows the popover there.
    EXPECT_TRUE(services.showPopoverAtFolder("f1"));
    EXPECT_TRUE(controller->isShown());
    EXPECT_EQ(model.navigations, std::vector<std::string>{"f1"});
}

// The application's own popover: the real model over a small container, the
// views' factory, the root view and the controller, as start-up makes them.
class ApplicationPopoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        KeychainManager::useBackend(std::make_shared<InMemoryKeychainBackend>());
        using namespace fixtures;
        ContainerFixture()
            .tree(safariTree(
                {bookmarkNode("b1", "One", "https://example.com/one"),
                 folderNode("f1", "Folder", {bookmarkNode("b2", "Two", "https://example.com/two")})}))
            .writeTo(dir.path() / "container");
        services = std::make_unique<ApplicationServices>(mainQueue, std::nullopt, appGroup, defaults, alerts);
        services->createPopover(dataStore, observer, opener);
        ASSERT_NE(services->menuBar(), nullptr);
        controller = static_cast<MenuBarController*>(services->menuBar());
        model = services->popoverViewModel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isLoading.get(); }, 10000));
    }

    void TearDown() override {
        services.reset();
        KeychainManager::restoreDefaults();
    }

    static void settle() {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
        }
    }

    static bool settingsWindowShown() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<SettingsWindow*>(widget) != nullptr && widget->isVisible()) {
                return true;
            }
        }
        return false;
    }

    LogCapture log;
    testing::TempDir dir;
    AppGroupManager appGroup{dir.path() / "container"};
    QtMainQueue mainQueue;
    InMemoryUserDefaults defaults;
    ScriptedModalRunner alerts;
    AppGroupDataStore dataStore{appGroup};
    CountingNotificationCenter center;
    NotificationToken registry{center};
    DarwinNotificationObserver observer{registry};
    std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
    std::unique_ptr<ApplicationServices> services;
    MenuBarController* controller = nullptr;
    std::shared_ptr<PopoverViewModel> model;
};

// The Settings action exists only once the popover was shown: chosen before
// that, the menu shows the popover without taking the keyboard, and the
// Settings window opens on the next turn of the event loop.
TEST_F(ApplicationPopoverTest, MacSettingsBeforeTheFirstShowOpensTheSettingsWindowATurnLater) {
    controller->openMacSettingsFromMenu();
    EXPECT_TRUE(controller->isShown());
    EXPECT_TRUE(controller->window().testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(settingsWindowShown());
    EXPECT_TRUE(log.contains("action not captured yet"));

    QCoreApplication::processEvents();
    EXPECT_TRUE(settingsWindowShown());
    EXPECT_TRUE(log.contains("using the action captured on first render"));
    EXPECT_FALSE(log.contains("still unavailable"));
}

// Return on a bookmark opens it and closes the popover twice over (the row's
// activation, then the key binding); the second close finds it hidden.
TEST_F(ApplicationPopoverTest, ReturnOnABookmarkOpensItAndClosesThePopoverOnce) {
    services->togglePopover();
    ASSERT_TRUE(controller->isShown());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->window()));
    settle();
    QLineEdit* search = controller->findSearchField();
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(search->hasFocus());

    model->setKeyboardFocus(FocusRegion::list("b1"));
    settle();
    log.clear();
    QTest::keyClick(controller->window().windowHandle(), Qt::Key_Return);
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.com/one"});
    EXPECT_FALSE(controller->isShown());
    EXPECT_EQ(log.count("popoverShouldClose — "), 1u);
    EXPECT_EQ(log.count("popover did close"), 1u);

    // Typed text lands in the search field and narrows the model's search.
    services->togglePopover();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller->window()));
    settle();
    QTest::keyClick(controller->window().windowHandle(), 't');
    QTest::keyClick(controller->window().windowHandle(), 'w');
    settle();
    EXPECT_EQ(search->text(), "tw");
    EXPECT_EQ(model->searchText.get(), "tw");
}

// Quitting right after a navigation keeps the place: the popover released at
// quit writes what its background queue has not written yet.
TEST_F(ApplicationPopoverTest, QuittingRightAfterANavigationKeepsThePlace) {
    model->navigate("f1");
    const std::string root = model->navigationDestinations.get().front().id;
    model.reset();
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_EQ(services->popoverViewModel(), nullptr);
    EXPECT_EQ(dir.read(std::string("container/") + PopoverViewModel::kNavigationPathFile),
              "[\"" + root + "\",\"f1\"]");
    EXPECT_EQ(dir.read(std::string("container/") + PopoverViewModel::kSelectedFolderFile), "\"__home__\"");
}

}  // namespace
}  // namespace quorvane
