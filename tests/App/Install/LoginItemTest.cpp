/*
 * Tests the launch-at-login pieces against a temporary home. AutostartEntry's Exec quoting and the
 * status read back from its autostart .desktop file come first. Then come LoginItemManager, which
 * wraps register, unregister and status closures and tolerates only its own codes, and
 * LaunchAtLoginPrompter, which decides whether to show the start-up alert and records history in
 * user defaults. The settings model behind the toggle comes last. Fakes stand in for the login
 * items, the defaults and the modal runner, whose queued answers script the buttons pressed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "App/AppTestSupport.hpp"
#include "App/Install/AutostartEntry.hpp"
#include "App/Install/LaunchAtLoginPrompter.hpp"
#include "App/Install/LaunchAtLoginSettingsModel.hpp"
#include "App/Install/LoginItemManager.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/FaultInjection.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::FakeLoginItems;
using testing::RecordingModalRunner;
using testing::TempDir;

class AutostartTest : public ::testing::Test {
  protected:
    // FaultInjection's hook is global, so it is cleared after every test to keep one test's
    // injected failure out of the next.
    void TearDown() override { FaultInjection::clearHook(); }
    AutostartEntry entry(const std::filesystem::path& executable) const {
        return {dir / "config", executable};
    }
    // The status check treats a missing or non-executable program as notFound, so tests that
    // expect enabled need this real executable script.
    std::filesystem::path program() const { return testing::writeScript(dir / "bin/Quorvane", "exit 0\n"); }
    void writeEntry(const std::string& content) const {
        std::filesystem::create_directories(dir / "config/autostart");
        dir.write("config/autostart/app.quorvane.Quorvane.desktop", content);
    }

    TempDir dir;
};

// Status is read from the file. No file means notRegistered, and a well-formed entry whose Exec
// program exists and is executable is enabled, even with extra arguments. Hidden=true or
// X-GNOME-Autostart-enabled=false turn it into requiresApproval. A missing Exec, a missing or
// plain program, an unterminated quote or a wrong group heading give notFound.
TEST_F(AutostartTest, StatusFollowsTheEntry) {
    const auto exe = program();
    dir.write("plain", "not executable");
    const std::string exec = "Exec=" + AutostartEntry::execValue(exe.string()) + "\n";
    const std::pair<std::optional<std::string>, LoginItemStatus> cases[] = {
        {std::nullopt, LoginItemStatus::notRegistered},
        {"[Desktop Entry]\n" + exec, LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=" + exe.string() + " --flag\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\n" + exec + "Hidden=true\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\nName=Quorvane\n", LoginItemStatus::notFound},
        {"[Desktop Entry]\nExec=/no/such/Quorvane\n", LoginItemStatus::notFound},
        {"[Desktop Entry]\nExec=" + (dir / "plain").string() + "\n", LoginItemStatus::notFound},
        {"[Desktop Entry]\nExec=\"/unterminated\n", LoginItemStatus::notFound},
        {"[Other]\n" + exec, LoginItemStatus::notFound},
    };
    for (const auto& [content, expected] : cases) {
        // Each case starts from no file, so the nullopt case really tests absence rather than the
        // previous case's entry.
        std::filesystem::remove(dir / "config/autostart/app.quorvane.Quorvane.desktop");
        if (content) {
            writeEntry(*content);
        }
        EXPECT_EQ(statusOfAutostartEntry(entry(exe)), expected) << content.value_or("<none>");
    }
}

// Quoting backslash-escapes '"' and '$', the string escape then doubles those backslashes, and '%'
// is doubled. programOfExec must restore every program exactly, tabs, newlines and carriage
// returns included.
TEST_F(AutostartTest, ExecQuotingReadsBackExactly) {
    EXPECT_EQ(AutostartEntry::execValue("/t/My \"Q\" $HOME%/Quorvane"),
              R"("/t/My \\"Q\\" \\$HOME%%/Quorvane")");
    for (const char* program :
         {"/t/My \"Q\" $HOME%/Quorvane", "/a b/`x`\\y", "/tab\there/new\nline\r", "/plain"}) {
        EXPECT_EQ(AutostartEntry::programOfExec(AutostartEntry::execValue(program)), program) << program;
    }
    // programOfExec keeps only the program: a field code such as %U is dropped, while a lone
    // trailing '%' or an unquoted leading backslash gives nullopt.
    EXPECT_EQ(AutostartEntry::programOfExec("/usr/bin/q %U"), "/usr/bin/q");
    EXPECT_EQ(AutostartEntry::programOfExec("/bad%"), std::nullopt);
    EXPECT_EQ(AutostartEntry::programOfExec("\\q"), std::nullopt);

    // A real program under such a path registers and reads back enabled.
    const auto odd = testing::writeScript(dir / "t/My \"Q\" $HOME%/Quorvane", "exit 0\n");
    auto manager = makeAutostartLoginItemManager(entry(odd));
    manager.registerItem();
    EXPECT_EQ(manager.status(), LoginItemStatus::enabled);
    const std::string written = dir.read("config/autostart/app.quorvane.Quorvane.desktop");
    EXPECT_NE(written.find("Exec=" + AutostartEntry::execValue(odd.string()) + "\n"), std::string::npos);
    EXPECT_NE(written.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

// The desktop lists login items by their entries: the bundle's entry names
// the bundle's icon, and passes the desktop's own check.
TEST_F(AutostartTest, TheEntryOfABundleNamesItsIconAndIsValid) {
    const auto exe = testing::writeScript(dir / "Apps/Quorvane.app/Contents/MacOS/Quorvane", "exit 0\n");
    std::string reason;
    ASSERT_TRUE(entry(exe).write(&reason)) << reason;
    const std::string written = dir.read("config/autostart/app.quorvane.Quorvane.desktop");
    EXPECT_NE(written.find("\nIcon=" +
                           (dir / "Apps/Quorvane.app/Contents/Resources/app.quorvane.Quorvane.png").string() +
                           "\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(runProgram({"desktop-file-validate", entry(exe).path().string()}, std::chrono::seconds(10)), 0);
    EXPECT_EQ(entry(exe).state(), AutostartEntry::State::Enabled);

    // Outside a bundle there is no icon to name.
    ASSERT_TRUE(entry(program()).write(&reason)) << reason;
    EXPECT_EQ(dir.read("config/autostart/app.quorvane.Quorvane.desktop").find("Icon="), std::string::npos);
}

// The autostart-backed manager treats its own "already registered" code 12 and "not registered"
// code 6 as success. Tolerance depends on the error's category, not its number alone.
TEST_F(AutostartTest, RegisterAndUnregisterTolerateOnlyTheirOwnCodes) {
    const auto exe = program();
    const AutostartEntry autostart = entry(exe);
    auto manager = makeAutostartLoginItemManager(autostart);

    // A switch-off made in the desktop's settings is undone by switching on here.
    writeEntry("[Desktop Entry]\nExec=" + AutostartEntry::execValue(exe.string()) + "\nHidden=true\n");
    // The entry was hidden, so it read as requiresApproval; registering rewrites it as enabled.
    manager.registerItem();
    EXPECT_EQ(manager.status(), LoginItemStatus::enabled);

    // Registered already: the entry's closure says code 12 and writes
    // nothing; register() succeeds.
    const auto before = std::filesystem::last_write_time(autostart.path());
    // An unchanged modification time proves the second registration wrote nothing.
    EXPECT_NO_THROW(manager.registerItem());
    EXPECT_EQ(std::filesystem::last_write_time(autostart.path()), before);

    manager.unregister();
    EXPECT_EQ(manager.status(), LoginItemStatus::notRegistered);
    EXPECT_NO_THROW(manager.unregister());  // code 6, tolerated

    // The same numbers from another domain are failures.
    LoginItemManager foreign([] { throw std::system_error(12, std::generic_category()); },
                             [] { throw std::system_error(6, std::generic_category()); },
                             [] { return LoginItemStatus::notRegistered; });
    // These closures throw std::system_error in the generic category, which the manager must let
    // through.
    EXPECT_THROW(foreign.registerItem(), std::system_error);
    EXPECT_THROW(foreign.unregister(), std::system_error);
}

// ENOMEM injected at the "autostart.write" point makes registerItem throw LoginItemError code 2,
// with a message naming the entry file. The same failing manager then drives the prompter.
TEST_F(AutostartTest, AFailedWriteIsCodeTwoAndTheFailureAlert) {
    auto manager = makeAutostartLoginItemManager(entry(program()));
    // Every other fault point gets 0, meaning no injected failure there.
    FaultInjection::setHook([](std::string_view point) { return point == "autostart.write" ? ENOMEM : 0; });
    try {
        manager.registerItem();
        ADD_FAILURE() << "no error";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_NE(std::string(error.what()).find("app.quorvane.Quorvane.desktop"), std::string::npos);
    }

    InMemoryUserDefaults defaults;
    // The first button accepts the prompt, so registration is attempted, fails, and the failure
    // alert becomes the second one shown.
    RecordingModalRunner runner({ModalRunner::kFirstButton});
    LogCapture log;
    const Logger logger("AppDelegate");
    LaunchAtLoginPrompter::presentPrompt(
        false, {manager, defaults, logger, "/Applications/Q.app", "/home/u", runner, {}});
    ASSERT_EQ(runner.shown.size(), 2u);
    EXPECT_EQ(runner.shown[1].messageText, "Quorvane couldn't be registered.");
    // The log names the error's domain and code. The status read after the failure, notRegistered
    // since no entry was written, is still recorded.
    EXPECT_TRUE(log.contains("launch-at-login: register failed domain=app.quorvane.LoginItem code=2"));
    EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), "notRegistered");
}

// ---- The start-up prompt -------------------------------------------------------

// What earlier launches left: the prompt answered or not, the last status seen.
void rememberPrompt(UserDefaults& defaults, bool prompted, std::optional<const char*> lastStatus) {
    // Absent values stay missing keys rather than false or empty, which the cases rely on to tell
    // "never recorded" from a recorded value.
    if (prompted) {
        defaults.setBool("quorvane.launchAtLoginPrompted", true);
    }
    if (lastStatus) {
        defaults.setString("quorvane.launchAtLoginLastStatus", *lastStatus);
    }
}

// One row of the decision table: the current status, the bundle location, how many extension
// copies are passed, the stored history, and what evaluation should decide and leave stored.
struct PromptCase {
    const char* name;
    LoginItemStatus status;
    const char* bundle;
    // Number of paths handed to evaluate; more than one gives duplicateExtensionPresent unless the
    // item is already enabled or the bundle is outside Applications.
    std::size_t copies;
    bool prompted;
    std::optional<const char*> lastStatus;
    std::optional<LaunchAtLoginPrompter::SkipReason> skip;
    // True only when the item was last seen enabled and is now notRegistered after an earlier
    // prompt, which switches the alert to the "no longer set" text.
    bool reprompt;
    std::optional<const char*> lastStatusAfter;  // after answering "Not Now"
};

// Row order shows precedence: enabled first, then a bundle outside /Applications or the home's
// Applications, then duplicates, then history. "/ApplicationsOld" shows the folder is matched by
// path component, not by prefix. Skips for location and duplicates leave the stored status as it
// was, while alreadyEnabled and alreadyPrompted still store the current status.
TEST(LaunchAtLoginPrompter, DecidesByStatusPlaceCopiesAndHistory) {
    using R = LaunchAtLoginPrompter::SkipReason;
    const PromptCase cases[] = {
        {"enabled anywhere", LoginItemStatus::enabled, "/tmp/Q.app", 3, false, std::nullopt,
         R::alreadyEnabled, false, "enabled"},
        {"outside", LoginItemStatus::notRegistered, "/ApplicationsOld/Q.app", 1, false, "x",
         R::notInApplicationsFolder, false, "x"},
        {"duplicates keep a missing key", LoginItemStatus::notRegistered, "/Applications/Q.app", 2, false,
         std::nullopt, R::duplicateExtensionPresent, false, std::nullopt},
        {"first time", LoginItemStatus::notRegistered, "/Applications/Q.app", 1, false, std::nullopt,
         std::nullopt, false, "notRegistered"},
        {"home Applications", LoginItemStatus::notRegistered, "/home/u/Applications/Q.app", 0, false,
         std::nullopt, std::nullopt, false, "notRegistered"},
        {"prompted", LoginItemStatus::notRegistered, "/Applications/Q.app", 1, true, std::nullopt,
         R::alreadyPrompted, false, "notRegistered"},
        {"removed after enabled", LoginItemStatus::notRegistered, "/Applications/Q.app", 1, true, "enabled",
         std::nullopt, true, "notRegistered"},
        {"removed, three copies", LoginItemStatus::notRegistered, "/Applications/Q.app", 3, true, "enabled",
         R::duplicateExtensionPresent, false, "enabled"},
        {"approval pending", LoginItemStatus::requiresApproval, "/Applications/Q.app", 1, true, "enabled",
         R::alreadyPrompted, false, "requiresApproval"},
    };
    for (const auto& c : cases) {
        FakeLoginItems items;
        items.current = c.status;
        InMemoryUserDefaults defaults;
        rememberPrompt(defaults, c.prompted, c.lastStatus);
        RecordingModalRunner runner;  // "Not Now"
        LogCapture log;
        const Logger logger("AppDelegate");
        std::optional<LaunchAtLoginPrompter::Decision> decision;
        // Only the number of copies matters, so identical paths suffice.
        LaunchAtLoginPrompter::evaluate(std::vector<std::string>(c.copies, "/c"),
                                        {items, defaults, logger, c.bundle, "/home/u", runner, {}},
                                        [&](auto d) { decision = d; });
        ASSERT_TRUE(decision) << c.name;
        EXPECT_EQ(decision->skip, c.skip) << c.name;
        EXPECT_EQ(decision->reprompt, c.reprompt) << c.name;
        EXPECT_EQ(runner.shown.size(), c.skip ? 0u : 1u) << c.name;
        if (!c.skip) {
            EXPECT_EQ(runner.shown[0].messageText, c.reprompt ? "Quorvane is no longer set to open at login."
                                                              : "Start Quorvane automatically?")
                << c.name;
            // Escape maps to button 1, the second button.
            EXPECT_EQ(runner.shown[0].escapeButton, 1u);
            // Showing the alert marks the prompt as done at once, and declining must not touch the
            // login items.
            EXPECT_TRUE(defaults.boolForKey("quorvane.launchAtLoginPrompted")) << c.name;
            EXPECT_TRUE(items.calls.empty()) << c.name;
        } else {
            EXPECT_TRUE(log.contains("launch-at-login: skipped (" +
                                     std::string(LaunchAtLoginPrompter::name(*c.skip)) + ")"))
                << c.name;
        }
        EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"),
                  c.lastStatusAfter ? std::optional<std::string>(*c.lastStatusAfter) : std::nullopt)
            << c.name;
        // Each evaluation logs the prompted flag it started from.
        EXPECT_TRUE(log.contains("hasPrompted=" + std::string(c.prompted ? "true" : "false"))) << c.name;
    }
}

// Accepting runs the register closure and then reads the status. Code 12 is swallowed, and any
// other LoginItemError becomes a failure alert with its message above the hint. requiresApproval
// gets an alert whose first button runs the opener. A status that stayed short of enabled gets the
// bare hint.
TEST(LaunchAtLoginPrompter, AcceptingRegistersAndExplainsWhatDidNotWork) {
    struct Case {
        const char* name;
        std::optional<LoginItemStatus> afterRegister;
        bool throws12;
        bool throwsOther;
        std::optional<Alert> failure;
        const char* recorded;
    };
    const std::string hint = "Quitting and reopening Quorvane, or restarting your Mac, usually clears this.";
    const Case cases[] = {
        {"registered", LoginItemStatus::enabled, false, false, std::nullopt, "enabled"},
        {"code 12 then enabled", LoginItemStatus::enabled, true, false, std::nullopt, "enabled"},
        {"needs approval", LoginItemStatus::requiresApproval, false, false,
         Alert{"Quorvane needs your approval in System Settings.",
               "",
               {"Open Login Items Settings…", "Later"},
               {}},
         "requiresApproval"},
        {"other error", std::nullopt, false, true,
         Alert{"Quorvane couldn't be registered.", "Disk full\n\n" + hint, {"OK"}, 0}, "notRegistered"},
        {"unchanged", LoginItemStatus::notFound, false, false,
         Alert{"Quorvane couldn't be registered.", hint, {"OK"}, 0}, "notFound"},
    };
    for (const auto& c : cases) {
        FakeLoginItems fake;
        fake.afterRegister = c.afterRegister;
        LoginItemManager manager(
            [&] {
                fake.registerItem();
                if (c.throws12) {
                    // The fake has already registered before the throw, so the status read
                    // afterwards still reflects registration.
                    throw LoginItemError(12, "already");
                }
                if (c.throwsOther) {
                    throw LoginItemError(2, "Disk full");
                }
            },
            [] {}, [&] { return fake.status(); });
        InMemoryUserDefaults defaults;
        RecordingModalRunner runner({ModalRunner::kFirstButton, ModalRunner::kFirstButton});
        int opened = 0;
        LogCapture log;
        const Logger logger("AppDelegate");
        LaunchAtLoginPrompter::presentPrompt(
            false, {manager, defaults, logger, "/Applications/Q.app", "/h", runner, [&] { ++opened; }});
        ASSERT_EQ(runner.shown.size(), c.failure ? 2u : 1u) << c.name;
        if (c.failure) {
            EXPECT_EQ(runner.shown[1].messageText, c.failure->messageText) << c.name;
            EXPECT_EQ(runner.shown[1].informativeText, c.failure->informativeText) << c.name;
            EXPECT_EQ(runner.shown[1].buttons, c.failure->buttons) << c.name;
        }
        // The second queued first-button answer presses "Open Login Items Settings…", which runs
        // the opener only in the approval row.
        EXPECT_EQ(opened, c.afterRegister == LoginItemStatus::requiresApproval ? 1 : 0) << c.name;
        // Only an error other than 12 skips the registered log line; the "unchanged" row still
        // logs it.
        EXPECT_EQ(log.contains("launch-at-login: registered; status now "), !c.throwsOther) << c.name;
        // The status is recorded even when registration threw.
        EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), c.recorded) << c.name;
    }
}

// The application quitting while an alert waits answers nothing: the prompt
// then stores nothing and registers nothing, and the next launch asks the
// same. A quit at the failure alert after "Open at Login" keeps what that
// answer did and opens nothing.
TEST(LaunchAtLoginPrompter, AQuitWhileAnAlertWaitsIsNoAnswer) {
    constexpr int quit = ModalRunner::kEndedByQuit;
    const std::deque<int> answerThenQuit{ModalRunner::kFirstButton, quit};
    struct Case {
        const char* name;
        bool prompted;
        std::optional<const char*> lastStatus;
        std::deque<int> answers;
        LoginItemStatus afterRegister;
        // Afterwards:
        std::size_t alerts;
        bool promptedAfter;
        std::optional<const char*> lastStatusAfter;
        bool nextLaunchAsks;
    };
    using S = LoginItemStatus;
    // In the first two rows the quit comes at the first alert, so nothing beyond the prepared
    // history is stored and the next launch asks the same. In the failure row the answer has
    // already registered, with one login-items call, and stored requiresApproval. The next launch,
    // already prompted and seeing requiresApproval, then skips.
    const Case cases[] = {
        {"first-time prompt", false, std::nullopt, {quit}, S::enabled, 1, false, std::nullopt, true},
        {"re-prompt", true, "enabled", {quit}, S::enabled, 1, true, "enabled", true},
        // "Open at Login", then a quit at the failure alert.
        {"failure", false, std::nullopt, answerThenQuit, S::requiresApproval, 2, true, "requiresApproval",
         false},
    };
    for (const auto& c : cases) {
        FakeLoginItems items;
        items.afterRegister = c.afterRegister;
        InMemoryUserDefaults defaults;
        rememberPrompt(defaults, c.prompted, c.lastStatus);
        RecordingModalRunner runner(c.answers);
        int opened = 0;
        const Logger logger("AppDelegate");
        const LaunchAtLoginPrompter::Context context{
            items, defaults, logger, "/Applications/Q.app", "/home/u", runner, [&] { ++opened; }};
        // Called without a decision callback; only the stored state and the alerts are checked.
        LaunchAtLoginPrompter::evaluate({"/c"}, context);
        ASSERT_EQ(runner.shown.size(), c.alerts) << c.name;
        EXPECT_EQ(defaults.boolForKey("quorvane.launchAtLoginPrompted"), c.promptedAfter) << c.name;
        EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"),
                  c.lastStatusAfter ? std::optional<std::string>(*c.lastStatusAfter) : std::nullopt)
            << c.name;
        // The opener stays unused even in the failure row, because the quit answers the alert that
        // offers the settings button.
        EXPECT_EQ(opened, 0) << c.name;
        // Only the failure row reached registration, so exactly one login-items call.
        EXPECT_EQ(items.calls.size(), c.alerts == 2 ? 1u : 0u) << c.name;

        // The next launch: the same prompt while it was never answered.
        RecordingModalRunner next;
        // An unanswered first-time prompt must come back as first-time, and a re-prompt as a
        // re-prompt.
        LaunchAtLoginPrompter::evaluate(
            {"/c"}, {items, defaults, logger, "/Applications/Q.app", "/home/u", next, [&] { ++opened; }});
        ASSERT_EQ(next.shown.size(), c.nextLaunchAsks ? 1u : 0u) << c.name;
        if (c.nextLaunchAsks) {
            EXPECT_EQ(next.shown[0].messageText, runner.shown[0].messageText) << c.name;
        }
    }
}

// ---- The settings model --------------------------------------------------------

class SettingsModelTest : public ::testing::Test {
  protected:
    // Each model shares the fixture's fake and defaults with a no-op opener, and every onChange
    // notification bumps renders.
    std::unique_ptr<LaunchAtLoginSettingsModel> model(const char* bundle) {
        auto made = std::make_unique<LaunchAtLoginSettingsModel>(items, bundle, "/home/u", defaults, [] {});
        made->onChange([this] { ++renders; });
        return made;
    }
    FakeLoginItems items;
    InMemoryUserDefaults defaults;
    int renders = 0;
};

// Only notRegistered outside Applications is non-interactive. Enabled outside Applications stays
// interactive so it can be switched off, with a caption warning it cannot be switched back on. The
// open-settings button shows for requiresApproval and notFound.
TEST_F(SettingsModelTest, RendersEveryStatusInAndOutOfApplications) {
    struct Case {
        LoginItemStatus status;
        const char* bundle;
        bool on, interactive, button;
        std::optional<std::string> caption;
    };
    const Case cases[] = {
        {LoginItemStatus::notRegistered, "/Applications/Q.app", false, true, false, std::nullopt},
        {LoginItemStatus::notRegistered, "/tmp/Q.app", false, false, false,
         "Available once Quorvane is in your Applications folder."},
        {LoginItemStatus::enabled, "/home/u/Applications/Q.app", true, true, false, std::nullopt},
        {LoginItemStatus::enabled, "/tmp/Q.app", true, true, false,
         "Quorvane will open at login from its current location. Move it to Applications for reliable "
         "startup. "
         "Turning this off here can't be undone until Quorvane is in your Applications folder."},
        {LoginItemStatus::requiresApproval, "/Applications/Q.app", false, true, true,
         "Quorvane was turned off in System Settings."},
        {LoginItemStatus::notFound, "/Applications/Q.app", false, true, true,
         "Quorvane isn't set to open at login."},
    };
    for (const auto& c : cases) {
        items.current = c.status;
        // A fresh model per case shows items.current without calling refresh().
        auto m = model(c.bundle);
        EXPECT_EQ(m->isOn(), c.on);
        EXPECT_EQ(m->isInteractive(), c.interactive);
        EXPECT_EQ(m->showsOpenLoginItemsButton(), c.button);
        EXPECT_EQ(m->caption(), c.caption);
        EXPECT_EQ(m->errorMessage(), std::nullopt);
    }
}

// setEnabled(true) notifies exactly once. The approval caption and button come from the status
// read after registering, and that status is also stored.
TEST_F(SettingsModelTest, SwitchingOnThatNeedsApprovalSaysSoUntilApproved) {
    auto m = model("/Applications/Q.app");
    items.afterRegister = LoginItemStatus::requiresApproval;
    renders = 0;
    m->setEnabled(true);
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(m->caption(), "Quorvane needs your approval in System Settings.");
    EXPECT_TRUE(m->showsOpenLoginItemsButton());
    EXPECT_EQ(m->errorMessage(), std::nullopt);
    EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), "requiresApproval");

    m->refresh();  // still waiting: the caption stays
    EXPECT_EQ(m->caption(), "Quorvane needs your approval in System Settings.");
    items.current = LoginItemStatus::enabled;
    m->refresh();
    EXPECT_TRUE(m->isOn());
    EXPECT_FALSE(m->showsOpenLoginItemsButton());
    EXPECT_EQ(m->caption(), std::nullopt);
}

// A registration that leaves the status unchanged yields kUnchangedFailure as error text. A thrown
// LoginItemError's message is shown as given, with no status stored. The text survives refresh()
// until the status differs.
TEST_F(SettingsModelTest, FailuresBecomeTheErrorTextUntilTheStatusChanges) {
    items.current = LoginItemStatus::notFound;
    auto m = model("/Applications/Q.app");
    items.afterRegister = std::nullopt;  // registering changes nothing
    m->setEnabled(true);
    EXPECT_EQ(m->errorMessage(), std::string(LaunchAtLoginSettingsModel::kUnchangedFailure));
    EXPECT_EQ(m->caption(), std::nullopt);
    EXPECT_TRUE(m->showsOpenLoginItemsButton());
    EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), "notFound");

    items.registerError = [] { throw LoginItemError(2, "Could not write the entry"); };
    // Removing the key first makes it visible that a throwing registration stores no status.
    defaults.removeKey("quorvane.launchAtLoginLastStatus");
    m->setEnabled(true);
    EXPECT_EQ(m->errorMessage(), "Could not write the entry");
    EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), std::nullopt);

    m->refresh();  // unchanged status keeps the text
    EXPECT_EQ(m->errorMessage(), "Could not write the entry");
    items.current = LoginItemStatus::notRegistered;
    m->refresh();
    EXPECT_EQ(m->errorMessage(), std::nullopt);
}

// Outside Applications, switching off calls only unregister and leaves the model non-interactive,
// matching the notRegistered-outside row above.
TEST_F(SettingsModelTest, SwitchingOffOutsideApplicationsRecordsIt) {
    items.current = LoginItemStatus::enabled;
    auto m = model("/tmp/Q.app");
    m->setEnabled(false);
    EXPECT_FALSE(m->isOn());
    EXPECT_FALSE(m->isInteractive());
    EXPECT_EQ(items.calls, (std::vector<std::string>{"unregister"}));
    EXPECT_EQ(defaults.stringForKey("quorvane.launchAtLoginLastStatus"), "notRegistered");
}

}  // namespace
}  // namespace quorvane
