/*
 * Tests the flow that opens the extension's options from the app. PluginKitRegistry finds
 * installed copies of the app bundle through the browsers' native-messaging host manifests. Given
 * that scan, ExtensionOptions does one of three things: it queues a command in the app group's
 * pending-commands.json and brings the default browser forward, it opens the browser's add-ons
 * page when no copy is enabled, or it shows duplicate guidance when more than one copy is found.
 * The fixture builds bundle executables, manifests and shell scripts for xdg-settings and
 * gtk-launch in a temporary directory. The main queue must be pumped for background scans and
 * completions to arrive. Later tests cover the status page's use of this flow and the login item
 * switch.
 */
#include <gtest/gtest.h>

#include "App/AppTestSupport.hpp"
#include "App/Browsers/ExtensionOptions.hpp"
#include "App/Browsers/PluginKitRegistry.hpp"
#include "App/StatusPage/StatusPageServices.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBrowser;
using testing::RecordingModalRunner;
using testing::TempDir;

TEST(ExtensionOptionsHashes, EncodeIdsAndLeaveOutTheHomeFolder) {
    // Reserved characters such as space, &, =, # and ? become %XX with uppercase hex, so an id
    // cannot split the hash's key=value pairs.
    EXPECT_EQ(ExtensionOptions::encodeHashComponent("a b&c=d#e?f"), "a%20b%26c%3Dd%23e%3Ff");
    // Non-ASCII text is encoded byte by byte in UTF-8: é is the two bytes C3 A9, so it becomes two
    // escapes.
    EXPECT_EQ(ExtensionOptions::encodeHashComponent("é"), "%C3%A9");
    // Letters, digits and these punctuation marks pass through unchanged.
    EXPECT_EQ(ExtensionOptions::encodeHashComponent("Az09!$'()*+,-./:;@_~"), "Az09!$'()*+,-./:;@_~");
    // A literal % is itself encoded as %25, and control and high bytes are escaped as well.
    EXPECT_EQ(ExtensionOptions::encodeHashComponent(std::string("%\x01\xff", 3)), "%25%01%FF");

    RecordingModalRunner runner;
    RecordingBrowser browser;
    ManualMainQueue mainQueue;
    PluginKitRegistry registry(mainQueue);
    AppGroupManager appGroup(std::nullopt);
    ExtensionOptions options(appGroup, registry, runner, browser);
    // Both the home folder id and the empty id yield nullopt instead of a folder hash.
    EXPECT_EQ(options.folderHash("__home__"), std::nullopt);
    EXPECT_EQ(options.folderHash(""), std::nullopt);
    // A real folder id is encoded and followed by focus=folder.
    EXPECT_EQ(options.folderHash("f 1"), "folder=f%201&focus=folder");
    EXPECT_EQ(options.bookmarkHash("b?1", std::nullopt), "highlight=b%3F1");
    // bookmarkHash drops a home or empty folder. Otherwise it appends the encoded folder after the
    // highlight, so f=2 becomes folder=f%3D2.
    EXPECT_EQ(options.bookmarkHash("b", std::string("__home__")), "highlight=b");
    EXPECT_EQ(options.bookmarkHash("b", std::string("")), "highlight=b");
    EXPECT_EQ(options.bookmarkHash("b", std::string("f=2")), "highlight=b&folder=f%3D2");
}

TEST(ExtensionOptionsMerge, KeepsCommandsYoungerThanAMinuteAndReplacesBadShapes) {
    const double now = 1000;
    struct Case {
        const char* name;
        std::optional<const char*> previous;
        const char* kept;  // the commands kept before the new one
    };
    // With now = 1000, a command is kept only when now minus its timestamp is under 60. 940 is
    // exactly 60 seconds old and dropped, 940.1 is kept, and 1010 lies in the future and is kept.
    // Entries with no timestamp or a string one are dropped. Any file that is not an object with a
    // commands array of objects is replaced whole, and other keys such as x are not carried over.
    const Case cases[] = {
        {"missing file", std::nullopt, "[]"},
        {"commands not an array", R"({"commands":"x"})", "[]"},
        {"top-level array", R"([{"hash":"a","timestamp":999}])", "[]"},
        {"non-object element", R"({"commands":[{"hash":"a","timestamp":999},1]})", "[]"},
        {"ages",
         R"({"commands":[{"hash":"old","timestamp":940},{"hash":"young","timestamp":940.1},)"
         R"({"hash":"future","timestamp":1010},{"hash":"none"},{"hash":"text","timestamp":"999"}],"x":1})",
         R"([{"hash":"young","timestamp":940.1},{"hash":"future","timestamp":1010}])"},
    };
    for (const auto& c : cases) {
        std::optional<json::value> previous;
        if (c.previous) {
            previous = parseJson(*c.previous);
        }
        // In every case the new command goes last, stamped with now.
        json::value merged = ExtensionOptions::mergePendingCommand(previous, now, "settings=1");
        json::array expected = parseJson(c.kept)->as_array();
        expected.push_back(json::object{{"hash", "settings=1"}, {"timestamp", now}});
        EXPECT_EQ(merged, json::value(json::object{{"commands", expected}})) << c.name;
    }
}

TEST(PluginKitRegistryParsing, TakesTheBundleBeforeTheLastPlugInsFolder) {
    // hostAppPath keeps what precedes the last /Contents/PlugIns/ whose next component ends in
    // .appex. A .bundle there, no PlugIns folder, or an empty prefix before it yields nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/Applications/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane "
         "Extension",
         "/Applications/Quorvane.app"},
        {"/a/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex", "/a/Quorvane.app"},
        {"/a/X.app/Contents/PlugIns/b/Contents/PlugIns/E.appex/x", "/a/X.app/Contents/PlugIns/b"},
        {"/a/Quorvane.app/Contents/PlugIns/Extension.bundle/x", std::nullopt},
        {"/a/Quorvane.app/Contents/MacOS/Quorvane Extension", std::nullopt},
        {"/Contents/PlugIns/E.appex/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(PluginKitRegistry::hostAppPath(path), expected) << path;
    }
    // hostAppPaths keeps the first occurrence of each host in input order, so the two /a paths
    // count once. Paths with no host, such as /c, are dropped.
    EXPECT_EQ(PluginKitRegistry::hostAppPaths({"/a/Q.app/Contents/PlugIns/E.appex/x",
                                               "/b/Q.app/Contents/PlugIns/E.appex/x",
                                               "/a/Q.app/Contents/PlugIns/E.appex/y", "/c"}),
              (std::vector<std::string>{"/a/Q.app", "/b/Q.app"}));
    // listLiteral quotes each path and joins them with a comma and a space inside brackets; the
    // duplicate log line checked below uses this form.
    EXPECT_EQ(PluginKitRegistry::listLiteral({"/a/Quorvane.app", "/b/Quorvane.app"}),
              R"(["/a/Quorvane.app", "/b/Quorvane.app"])");
}

// Fixture that lays out home, config and system roots under one temporary directory and gives them
// to the registry as its locations. It also provides helpers to plant bundles, manifests and
// scripted browser programs.
class OptionsFlowTest : public ::testing::Test {
  protected:
    PluginKitRegistry::Locations locations() const { return {dir / "home", dir / "config", dir / "system"}; }
    // A bundle whose extension executable exists; returns that executable.
    std::filesystem::path makeBundle(const std::string& bundle) const {
        const auto executable =
            dir / bundle / "Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
        // The executable must exist for the registry to count the extension as enabled; the scan
        // test removes it to show this.
        testing::writeScript(executable, "exit 0\n");
        return executable;
    }
    // Writes a stdio host manifest under the host name the registry reads, pointing at executable.
    // create_directories lets tests name browser folders that do not exist yet.
    void writeManifest(const std::filesystem::path& directory, const std::string& executable) const {
        std::filesystem::create_directories(directory);
        writeFileAtomically(
            directory / "app.quorvane.quorvane.extension.json",
            serializeJson(json::object{
                {"name", "app.quorvane.quorvane.extension"}, {"path", executable}, {"type", "stdio"}}));
    }
    // Reads back the arguments the gtk-launch script recorded, one per line; the file reads as
    // empty text if the script never ran.
    std::vector<std::string> launched() const {
        return testing::lines(readWholeFile(dir / "gtk-launch.args").value_or(""));
    }
    // The script touches the done marker only after writing the arguments file, so waiting on the
    // marker means launched() sees the whole list.
    bool hasLaunched() const { return std::filesystem::exists(dir / "gtk-launch.done"); }
    DesktopBrowserLauncher::Programs fakePrograms() const {
        // The xdg-settings script always prints the same desktop id as the default browser.
        testing::writeScript(dir / "bin/xdg-settings", "echo firefox-esr.desktop\n");
        // Records each argument on a line of its own, then says it is done.
        testing::writeScript(dir / "bin/gtk-launch", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                         (dir / "gtk-launch.args").string() + "'\ntouch '" +
                                                         (dir / "gtk-launch.done").string() + "'\n");
        // The first program queries the default browser and the second launches it.
        return {(dir / "bin/xdg-settings").string(), (dir / "bin/gtk-launch").string()};
    }

    TempDir dir;
    ManualMainQueue mainQueue;
    // The app group is rooted in the same temporary directory, so pending-commands.json lands
    // where dir.exists can check it.
    AppGroupManager appGroup{dir.path()};
};

TEST_F(OptionsFlowTest, TheScanFindsEachCopyOnceInEveryBrowsersFolder) {
    const auto first = makeBundle("a/Quorvane.app");
    writeManifest(dir / "config/chromium/NativeMessagingHosts", first.string());
    writeManifest(dir / "home/.mozilla/native-messaging-hosts", first.string());
    // A manifest pointing into a bundle that is not on disk still names a copy.
    writeManifest(dir / "system/etc/opt/chrome/native-messaging-hosts",
                  "/gone/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/x");
    // A path with no .appex under PlugIns names no copy.
    writeManifest(dir / "system/usr/lib64/mozilla/native-messaging-hosts", "/not/a/bundle");
    std::filesystem::create_directories(dir / "config/vivaldi/NativeMessagingHosts");
    // Unparsable JSON is skipped instead of failing the scan.
    dir.write("config/vivaldi/NativeMessagingHosts/app.quorvane.quorvane.extension.json", "{not json");

    PluginKitRegistry registry(mainQueue, locations());
    auto scan = registry.scan();
    // The bundle named by two browsers' manifests is listed once, and the vanished bundle is
    // listed too because scan itself does not check existence.
    EXPECT_EQ(scan.copies,
              (std::vector<std::string>{(dir / "a/Quorvane.app").string(), "/gone/Quorvane.app"}));
    // Enabled because at least one manifest's executable exists.
    EXPECT_TRUE(scan.extensionEnabled);

    std::optional<std::vector<std::string>> existing;
    // scanInBackground filters the copies through the given existence check and delivers them on
    // the main thread. Only the bundle on disk survives the filter.
    registry.scanInBackground(PluginKitRegistry::fileExists, [&](std::vector<std::string> copies) {
        EXPECT_TRUE(mainQueue.isMainThread());
        existing = std::move(copies);
    });
    // The result only arrives while the main queue is being pumped.
    ASSERT_TRUE(testing::runUntil(mainQueue, [&] { return existing.has_value(); }));
    EXPECT_EQ(*existing, (std::vector<std::string>{(dir / "a/Quorvane.app").string()}));

    // With the only existing executable gone, no copy is enabled, even though every manifest
    // remains.
    std::filesystem::remove(first);
    EXPECT_FALSE(registry.scan().extensionEnabled);
}

TEST_F(OptionsFlowTest, AnEnabledExtensionGetsACommandAndTheBrowserComesForward) {
    writeManifest(dir / "home/.mozilla/native-messaging-hosts", makeBundle("a/Quorvane.app").string());
    // This old command must be dropped by the merge, leaving only the new one stamped with the
    // clock's time.
    appGroup.setStorageValue(
        "pending-commands.json",
        json::object{{"commands", json::array{json::object{{"hash", "old"}, {"timestamp", 1.0}}}}});
    PluginKitRegistry registry(mainQueue, locations());
    RecordingModalRunner runner;
    DesktopBrowserLauncher browser(fakePrograms());
    ManualClock clock;
    ExtensionOptions options(appGroup, registry, runner, browser, clock);

    bool completed = false;
    // Both completion and the browser launch come asynchronously, so the test pumps the main queue
    // until both have happened.
    options.open("settings=1", [&] { completed = true; });
    ASSERT_TRUE(testing::runUntil(mainQueue, [&] { return completed && hasLaunched(); }));
    // With the extension enabled, the browser is only brought forward: its desktop id and no page
    // argument.
    EXPECT_EQ(launched(), (std::vector<std::string>{"firefox-esr.desktop"}));
    auto commands = appGroup.readJSON("pending-commands.json");
    ASSERT_TRUE(commands);
    EXPECT_EQ(serializeJson(*commands),
              serializeJson(json::object{
                  {"commands",
                   json::array{json::object{{"hash", "settings=1"}, {"timestamp", clock.nowSeconds()}}}}}));
    EXPECT_TRUE(runner.shown.empty());
}

TEST_F(OptionsFlowTest, WithoutAnEnabledExtensionTheBrowsersAddOnsPageOpens) {
    PluginKitRegistry registry(mainQueue, locations());
    RecordingModalRunner runner;
    DesktopBrowserLauncher browser(fakePrograms());
    ExtensionOptions options(appGroup, registry, runner, browser);

    bool completed = false;
    // An empty hash still runs the flow. Without an enabled copy, no command is written at all.
    options.open("", [&] { completed = true; });
    ASSERT_TRUE(testing::runUntil(mainQueue, [&] { return completed && hasLaunched(); }));
    // The add-ons page is passed after the desktop id, and pending-commands.json is never created.
    EXPECT_EQ(launched(), (std::vector<std::string>{"firefox-esr.desktop", "about:addons"}));
    EXPECT_FALSE(dir.exists("pending-commands.json"));
}

TEST_F(OptionsFlowTest, TwoCopiesShowTheGuidanceAndNothingElse) {
    writeManifest(dir / "home/.mozilla/native-messaging-hosts", makeBundle("a/Quorvane.app").string());
    writeManifest(dir / "config/chromium/NativeMessagingHosts", makeBundle("b/Quorvane.app").string());
    PluginKitRegistry registry(mainQueue, locations());
    RecordingModalRunner runner;
    RecordingBrowser browser;
    ExtensionOptions options(appGroup, registry, runner, browser);
    LogCapture log;

    bool completed = false;
    options.open("settings=1", [&] { completed = true; });
    // The extra runPending gives any queued follow-up work a chance to run before the checks that
    // completion and the browser stay untouched.
    ASSERT_TRUE(testing::runUntil(mainQueue, [&] { return !runner.shown.empty(); }));
    mainQueue.runPending();
    EXPECT_EQ(runner.shown[0].messageText, "More than one Quorvane detected in Safari");
    EXPECT_EQ(runner.shown[0].buttons,
              (std::vector<std::string>{"Open Safari Extensions Settings", "Later"}));
    EXPECT_TRUE(
        log.contains("in-app extension action blocked by a duplicate (2 launched copies); showing guidance"));
    // Completion is never called when guidance is shown.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(browser.calls.empty());
    EXPECT_FALSE(dir.exists("pending-commands.json"));
}

TEST_F(OptionsFlowTest, TheLaunchReportListsTheCopiesAndOffersTheSettings) {
    // The runner answers every dialog with its first button, the one that opens the extension
    // settings.
    RecordingModalRunner runner({ModalRunner::kFirstButton});
    RecordingBrowser browser;
    LogCapture log;
    const Logger logger("AppDelegate");
    PluginKitRegistry::reportDuplicatesIfNeeded({"/a/Quorvane.app"}, logger, runner, browser);
    // A single copy is no duplicate, so nothing is shown.
    EXPECT_TRUE(runner.shown.empty());
    PluginKitRegistry::reportDuplicatesIfNeeded({"/a/Quorvane.app", "/b/Quorvane.app"}, logger, runner,
                                                browser);
    EXPECT_TRUE(log.contains(
        R"(duplicate Safari extension detected: 2 launched copies: ["/a/Quorvane.app", "/b/Quorvane.app"])"));
    ASSERT_EQ(runner.shown.size(), 1u);
    // Choosing the first button calls the browser's extensionSettings opener.
    EXPECT_EQ(browser.calls, (std::vector<std::string>{"extensionSettings"}));
}

TEST_F(OptionsFlowTest, TheLauncherOpensNothingWithoutADefaultBrowser) {
    // Called only so that the gtk-launch script exists.
    fakePrograms();
    // A query program that does not exist yields no default browser.
    DesktopBrowserLauncher missing({(dir / "bin/none").string(), (dir / "bin/gtk-launch").string()});
    EXPECT_EQ(missing.defaultBrowserId(), std::nullopt);
    // Output starting with a dash, which the launcher could read as an option, is refused as a
    // browser id.
    testing::writeScript(dir / "bin/option", "echo -rf\n");
    EXPECT_EQ(DesktopBrowserLauncher({(dir / "bin/option").string(), "gtk-launch"}).defaultBrowserId(),
              std::nullopt);
    DesktopBrowserLauncher launcher(fakePrograms());
    EXPECT_EQ(launcher.defaultBrowserId(), "firefox-esr.desktop");
    // With the second argument true, the command adds the extensions page after the desktop id.
    EXPECT_EQ(launcher.launchCommand("chromium.desktop", true),
              (std::vector<std::string>{(dir / "bin/gtk-launch").string(), "chromium.desktop",
                                        "chrome://extensions"}));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The status page's view of the extension is the options flow's scan; its
// "open-preferences" is the options flow itself.
TEST_F(OptionsFlowTest, TheStatusPageReadsTheScanAndOpensPreferencesThroughTheFlow) {
    PluginKitRegistry registry(mainQueue, locations());
    RecordingModalRunner runner;
    DesktopBrowserLauncher browser(fakePrograms());
    ExtensionOptions options(appGroup, registry, runner, browser);
    BrowserExtensionState extension(registry, options);
    // Each call starts a fresh asynchronous query and pumps the queue until it answers; no answer
    // at all counts as nullopt.
    auto enabled = [&] {
        std::optional<std::optional<bool>> answer;
        extension.queryExtensionState([&](std::optional<bool> state) { answer = state; });
        EXPECT_TRUE(testing::runUntil(mainQueue, [&] { return answer.has_value(); }));
        return answer.value_or(std::nullopt);
    };
    // With no manifest, the state is known and false, not unknown.
    EXPECT_EQ(enabled(), false);
    writeManifest(dir / "home/.mozilla/native-messaging-hosts", makeBundle("a/Quorvane.app").string());
    // The state is not cached: the next query sees the new manifest.
    EXPECT_EQ(enabled(), true);

    bool completed = false;
    // Preferences go through the options flow, which writes the settings=1 command.
    extension.showExtensionPreferences([&] { completed = true; });
    ASSERT_TRUE(testing::runUntil(mainQueue, [&] { return completed && hasLaunched(); }));
    auto commands = appGroup.readJSON("pending-commands.json");
    ASSERT_TRUE(commands);
    EXPECT_NE(serializeJson(*commands).find("\"hash\":\"settings=1\""), std::string::npos);
}

TEST(StatusPageLoginItem, SwitchesTheManagedItemAndDescribesItsFailures) {
    LoginItemStatus status = LoginItemStatus::notRegistered;
    std::optional<long> failWith;
    // act builds an action that either throws the LoginItemError configured at call time or
    // switches the status. failWith is read when the action runs, not when it is built.
    auto act = [&](LoginItemStatus after) {
        return [&, after] {
            if (failWith) {
                throw LoginItemError(*failWith, "the autostart folder is not writable");
            }
            status = after;
        };
    };
    // The manager reads its status back from the closure, so a failed switch leaves the reported
    // state unchanged.
    LoginItemManager manager(act(LoginItemStatus::enabled), act(LoginItemStatus::notRegistered),
                             [&] { return status; });
    ManagedLoginItem item(manager);
    EXPECT_FALSE(item.loginItemEnabled());
    EXPECT_EQ(item.registerLoginItem(), std::nullopt);
    EXPECT_TRUE(item.loginItemEnabled());
    failWith = LoginItemError::kFailed;
    // A plain failure surfaces the error's message, and the item stays enabled.
    EXPECT_EQ(item.unregisterLoginItem(), "the autostart folder is not writable");
    EXPECT_TRUE(item.loginItemEnabled());
    failWith = LoginItemError::kAlreadyRegistered;  // counts as registered
    EXPECT_EQ(item.registerLoginItem(), std::nullopt);
    failWith.reset();
    // With no failure configured, unregistering succeeds and the item reads as disabled.
    EXPECT_EQ(item.unregisterLoginItem(), std::nullopt);
    EXPECT_FALSE(item.loginItemEnabled());
}

}  // namespace
}  // namespace quorvane
