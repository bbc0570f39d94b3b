#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "App/AppTestSupport.hpp"
#include "App/QtModalRunner.hpp"
#include "App/Settings/SettingsWindow.hpp"
#include "Popover/Views/QuitShortcut.hpp"

// Fontconfig keeps its caches until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace quorvane {
namespace {

using testing::FakeLoginItems;

QApplication& application() {
    static int argc = 1;
    static char name[] = "tests_App";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

using tools::FakeShortcuts;
using tools::FakeUpdates;
using tools::RecordingOpener;
using tools::RecordingOptions;

PlistValue info(std::optional<PlistValue> shortVersion, std::optional<PlistValue> build) {
    PlistDictionary dictionary;
    if (shortVersion) {
        dictionary.insert(PlistBytes("CFBundleShortVersionString"), *shortVersion);
    }
    if (build) {
        dictionary.insert(PlistBytes("CFBundleVersion"), *build);
    }
    return PlistValue(std::move(dictionary));
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { application(); }

    std::unique_ptr<SettingsWindow> makeWindow(bool withServices = true) {
        models.push_back(std::make_unique<LaunchAtLoginSettingsModel>(items, "/Applications/Quorvane.app",
                                                                      "/home/u", defaults, [] {}));
        auto& model = models.back();
        if (!withServices) {
            return std::make_unique<SettingsWindow>(
                SettingsWindow::Services{*model, nullptr, nullptr, nullptr, nullptr, std::nullopt});
        }
        return std::make_unique<SettingsWindow>(
            SettingsWindow::Services{*model, &shortcuts, &updates, &options, &opener,
                                     info(PlistValue::fromString("1.4"), PlistValue::fromString("27"))});
    }

    // Shown and active as Qt sees it (the platform may say so before Qt
    // moved the focus, and does not activate a window shown again).
    static void showActive(QWidget& window) {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }));
    }

    FakeLoginItems items;
    InMemoryUserDefaults defaults;
    FakeShortcuts shortcuts;
    FakeUpdates updates;
    RecordingOptions options;
    RecordingOpener opener;
    // Before the windows, which refer to them.
    std::vector<std::unique_ptr<LaunchAtLoginSettingsModel>> models;
};

TEST(SettingsVersion, ReadsBothVersionsOrDashes) {
    EXPECT_EQ(
        SettingsWindow::versionString(info(PlistValue::fromString("1.4"), PlistValue::fromString("27"))),
        "1.4 (27)");
    EXPECT_EQ(SettingsWindow::versionString(info(PlistValue::fromString("1.4"), std::nullopt)), "1.4 (—)");
    EXPECT_EQ(SettingsWindow::versionString(info(PlistValue::fromInteger(1), PlistValue::fromString("27"))),
              "— (27)");
    EXPECT_EQ(SettingsWindow::versionString(std::nullopt), "— (—)");
    EXPECT_EQ(SettingsWindow::versionString(PlistValue::fromString("not a dictionary")), "— (—)");
}

TEST_F(SettingsWindowTest, FiveSectionsInOrderAtTheFixedWidth) {
    auto window = makeWindow();
    EXPECT_EQ(window->windowTitle(), "Quorvane Mac Settings");
    EXPECT_EQ(window->width(), 480);
    std::vector<QString> titles;
    for (auto* box : window->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
        titles.push_back(box->title());
    }
    EXPECT_EQ(titles, (std::vector<QString>{"General", "Keyboard Shortcut", "Safari Extension", "Updates",
                                            "Feedback"}));
    EXPECT_EQ(window->versionLabel()->text(), "Version 1.4 (27)");

    window->extensionSettingsButton()->click();
    EXPECT_EQ(options.hashes, (std::vector<std::string>{"settings=1"}));
    window->feedbackButton()->click();
    EXPECT_EQ(opener.urls, (std::vector<std::string>{"mailto:support@quorvane.app"}));
}

TEST_F(SettingsWindowTest, TheLoginRowFollowsTheManagerWhenTheWindowComesBack) {
    items.current = LoginItemStatus::requiresApproval;
    auto window = makeWindow();
    QWidget other;
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    EXPECT_FALSE(window->launchAtLoginSwitch()->isChecked());
    EXPECT_EQ(window->captionLabel()->text(), "Quorvane was turned off in System Settings.");
    EXPECT_TRUE(window->openLoginItemsButton()->isVisibleTo(window.get()));

    // Approved elsewhere; the window goes to the back and comes to the front.
    items.current = LoginItemStatus::enabled;
    other.show();
    other.activateWindow();
    QApplication::processEvents();
    window->activateWindow();
    QApplication::processEvents();
    EXPECT_TRUE(window->launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(window->captionLabel()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->openLoginItemsButton()->isVisibleTo(window.get()));

    // The switch runs the model: off unregisters.
    window->launchAtLoginSwitch()->click();
    EXPECT_EQ(items.calls, (std::vector<std::string>{"unregister"}));
    EXPECT_FALSE(window->launchAtLoginSwitch()->isChecked());
}

TEST_F(SettingsWindowTest, TheShortcutKeepsOneChordWithAModifier) {
    auto window = makeWindow();
    QKeySequenceEdit* edit = window->shortcutEdit();
    EXPECT_EQ(edit->keySequence().toString(QKeySequence::PortableText), "Ctrl+Y");

    edit->setKeySequence(QKeySequence::fromString("Ctrl+K, Ctrl+L", QKeySequence::PortableText));
    Q_EMIT edit->editingFinished();
    EXPECT_EQ(shortcuts.stored["togglePopover"], "Ctrl+K");
    EXPECT_EQ(edit->keySequence().toString(QKeySequence::PortableText), "Ctrl+K");

    edit->setKeySequence(QKeySequence::fromString("K", QKeySequence::PortableText));
    Q_EMIT edit->editingFinished();
    EXPECT_EQ(shortcuts.stored["togglePopover"], "Ctrl+K");
    EXPECT_EQ(edit->keySequence().toString(QKeySequence::PortableText), "Ctrl+K");

    window->resetShortcutButton()->click();
    EXPECT_TRUE(shortcuts.stored.empty());
    EXPECT_EQ(edit->keySequence().toString(QKeySequence::PortableText), "Ctrl+Y");

    // Leaving the field unchanged keeps the default a default, also when the
    // window goes away with the field focused.
    Q_EMIT edit->editingFinished();
    EXPECT_TRUE(shortcuts.stored.empty());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    edit->setFocus();
    ASSERT_TRUE(edit->hasFocus());
    window.reset();
    EXPECT_TRUE(shortcuts.stored.empty());
}

TEST_F(SettingsWindowTest, UpdateControlsFollowTheUpdater) {
    auto window = makeWindow();
    EXPECT_TRUE(window->automaticChecksSwitch()->isChecked());
    EXPECT_FALSE(window->automaticDownloadsSwitch()->isChecked());
    window->automaticDownloadsSwitch()->click();
    EXPECT_TRUE(updates.downloads);
    window->checkForUpdatesButton()->click();
    EXPECT_EQ(updates.checksStarted, 1);

    updates.canCheck = false;
    updates.observer();
    EXPECT_FALSE(window->checkForUpdatesButton()->isEnabled());
    updates.canCheck = true;
    updates.observer();
    EXPECT_TRUE(window->checkForUpdatesButton()->isEnabled());

    // Without an updater or a shortcut store yet, their controls are there but off.
    auto bare = makeWindow(false);
    EXPECT_FALSE(bare->checkForUpdatesButton()->isEnabled());
    EXPECT_FALSE(bare->automaticChecksSwitch()->isEnabled());
    EXPECT_FALSE(bare->shortcutEdit()->isEnabled());
    EXPECT_EQ(bare->versionLabel()->text(), "Version — (—)");
}

TEST_F(SettingsWindowTest, ABuildThatDoesNotUpdateItselfShowsItsUpdateControlsOff) {
    auto window = makeWindow();
    window->show();
    QApplication::processEvents();
    EXPECT_TRUE(window->updatesOffLabel()->isHidden());
    const int height = window->height();

    // The updater refused its configuration.
    updates.selfUpdating = false;
    updates.canCheck = false;
    updates.observer();
    EXPECT_TRUE(window->updatesOffLabel()->isVisible());
    EXPECT_EQ(window->updatesOffLabel()->text(), "This build does not update itself.");
    // Off and unticked, whatever the stored settings say.
    for (QCheckBox* box : {window->automaticChecksSwitch(), window->automaticDownloadsSwitch()}) {
        EXPECT_FALSE(box->isEnabled());
        EXPECT_FALSE(box->isChecked());
    }
    EXPECT_FALSE(window->checkForUpdatesButton()->isEnabled());
    EXPECT_TRUE(window->versionLabel()->isVisible());
    EXPECT_EQ(window->versionLabel()->text(), "Version 1.4 (27)");
    // The window grows by the line.
    EXPECT_GE(window->height(), height + window->updatesOffLabel()->height()) << height;
}

// The window opens with the keyboard on none of its controls: the first keys
// pressed record nothing, until the user clicks the field or tabs to it.
TEST_F(SettingsWindowTest, TheShortcutFieldRecordsOnlyOnceClickedOrTabbedTo) {
    auto window = makeWindow();
    QKeySequenceEdit* edit = window->shortcutEdit();
    QWidget other;
    for (int opening = 0; opening < 2; ++opening) {
        showActive(*window);
        EXPECT_EQ(QApplication::focusWidget(), window.get());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_K, Qt::ControlModifier);
        QTest::qWait(1100);  // past the field's own end of a recording
        EXPECT_EQ(edit->keySequence().toString(QKeySequence::PortableText), "Ctrl+Y");
        EXPECT_TRUE(shortcuts.stored.empty());

        // Reopened after a visit to the field, it opens the same way.
        edit->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), edit);
        window->hide();
        // Meanwhile the keyboard is elsewhere.
        showActive(other);
    }

    showActive(*window);
    for (int tab = 0; tab < 10 && QApplication::focusWidget() != edit; ++tab) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), edit);
    auto recorded = [this] { return shortcuts.shortcut("togglePopover").value_or(""); };
    QTest::keyClick(edit, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorded() == "Ctrl+K"; }, 3000)) << recorded();

    window->resetShortcutButton()->click();
    QTest::mouseClick(edit, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), edit);
    QTest::keyClick(edit, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorded() == "Ctrl+Alt+J"; }, 3000)) << recorded();
}

// A real alert, answered as a user would.
TEST_F(SettingsWindowTest, TheAlertAnswersWithTheButtonChosenAndEscapeOnlyWhereBound) {
    QtModalRunner runner;
    const Alert move{
        "Move Quorvane to Applications?", "Works best there.", {"Move to Applications", "Not Now"}, {}};

    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->defaultButton()->text(), "Move to Applications");
        EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
        // Escape and the close box do nothing without an escape button.
        QTest::keyClick(box, Qt::Key_Escape);
        box->close();
        EXPECT_TRUE(box->isVisible());
        box->buttons()[1]->click();
    });
    EXPECT_EQ(runner.runModal(move), 1001);

    const Alert prompt{"Start Quorvane automatically?", "", {"Open at Login", "Not Now"}, 1};
    QTimer::singleShot(0, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
    EXPECT_EQ(runner.runModal(prompt), 1001);

    QTimer::singleShot(0, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return); });
    EXPECT_EQ(runner.runModal(prompt), 1000);
}

// The application quitting while an alert waits answers nothing, whether the
// alert has an escape button (which Qt's closing of windows at a quit would
// choose) or none (which would refuse to close and drop the quit); the quit
// goes on and the event loop ends with status 0.
TEST_F(SettingsWindowTest, AQuitWhileTheAlertWaitsIsNoAnswerAndGoesOn) {
    // As the application has it: Ctrl+Q from any window of ours quits.
    QuitShortcut quitShortcut;
    QtModalRunner runner;
    struct Quit {
        const char* name;
        std::function<void(QWidget* box)> send;
    };
    const Quit quits[] = {
        {"Ctrl+Q", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Q, Qt::ControlModifier); }},
        // What SIGTERM and SIGINT run.
        {"exit", [](QWidget*) { QCoreApplication::exit(0); }},
        // What the session manager sends when the session ends.
        {"the session's end",
         [](QWidget*) {
             QEvent quit(QEvent::Quit);
             QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
         }},
    };
    const Alert alerts[] = {
        {"Move Quorvane to Applications?", "", {"Move to Applications", "Not Now"}, std::nullopt},
        {"Start Quorvane automatically?", "", {"Open at Login", "Not Now"}, 1},
    };
    for (const auto& quit : quits) {
        for (const auto& alert : alerts) {
            const std::string name = std::string(quit.name) + " at " + alert.messageText;
            // A quit the alert swallowed would leave it waiting: answer it then,
            // and end the loop with another status.
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, [] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    box->buttons().back()->click();
                }
                QCoreApplication::exit(1);
            });
            guard.start(10000);
            std::optional<int> answer;
            QTimer::singleShot(0, [&] {
                QTimer::singleShot(0, [&] {
                    QWidget* box = QApplication::activeModalWidget();
                    ASSERT_NE(box, nullptr) << name;
                    quit.send(box);
                });
                answer = runner.runModal(alert);
            });
            EXPECT_EQ(QApplication::exec(), 0) << name;
            EXPECT_EQ(answer, ModalRunner::kEndedByQuit) << name;
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << name;
        }
    }

    // Once the quit is under way, a further alert does not wait either.
    std::optional<int> later;
    QTimer::singleShot(0, [&] {
        QCoreApplication::exit(0);
        later = runner.runModal(alerts[1]);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(later, ModalRunner::kEndedByQuit);

    // An answer is still an answer: Escape chooses the escape button.
    QTimer::singleShot(0, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
    EXPECT_EQ(runner.runModal(alerts[1]), 1001);
}

TEST_F(SettingsWindowTest, WithoutAScreenAlertsAreAnsweredWithoutWaiting) {
    EXPECT_EQ(ScriptedModalRunner::parseAnswers("1000, 1001,x,,7"), (std::vector<int>{1000, 1001, 7}));
    EXPECT_TRUE(ScriptedModalRunner::parseAnswers("").empty());

    const Alert prompt{"Start Quorvane automatically?", "", {"Open at Login", "Not Now"}, 1};
    ::setenv("QUORVANE_ALERT_RESPONSES", "1000", 1);
    auto scripted = makeApplicationModalRunner();
    ::unsetenv("QUORVANE_ALERT_RESPONSES");
    LogCapture log;
    EXPECT_EQ(scripted->runModal(prompt), 1000);
    EXPECT_EQ(scripted->runModal(prompt), 1001);
    EXPECT_TRUE(log.contains("Start Quorvane automatically?"));

    // The tests run on the offscreen platform: nothing could answer a real alert.
    ASSERT_FALSE(QtModalRunner::platformCanShowAlerts());
    EXPECT_EQ(makeApplicationModalRunner()->runModal(prompt), 1001);
}

}  // namespace
}  // namespace quorvane
