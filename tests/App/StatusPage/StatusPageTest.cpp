/*
 * Tests the status page's ViewController against fake view, extension and login-item collaborators
 * with a manual clock and queue, then the Qt view and window against the real page resources. The
 * controller loads Main.html from the resources directory and registers a "controller" message
 * handler. After a navigation or a message, it queues a status check whose result goes back to the
 * page as an updateStatus script. Tests run the queue or advance the clock by hand, so they decide
 * exactly when each queued check lands.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "App/StatusPage/QtStatusPageView.hpp"
#include "App/StatusPage/StatusPageWindow.hpp"
#include "App/StatusPage/ViewController.hpp"
#include "App/Updates/UpdateTestSupport.hpp"
#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Records what the controller asks of the view; tests call navigation and handler themselves to
// play the page's side.
struct FakeView final : StatusPageView {
    void load(const std::filesystem::path& page, const std::filesystem::path& directory) override {
        loaded.push_back(page);
        readable = directory;
    }
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    void setNavigationObserver(std::function<void()> o) override { navigation = std::move(o); }
    void setScriptMessageHandler(const std::string& name,
                                 std::function<void(const json::value&)> h) override {
        handlerName = name;
        handler = std::move(h);
    }
    std::vector<std::filesystem::path> loaded;
    std::filesystem::path readable;
    std::vector<std::string> scripts;
    std::function<void()> navigation;
    std::string handlerName;
    std::function<void(const json::value&)> handler;
};

// Answers state queries at once from state and counts them, but holds each preferences completion
// in pending so a test chooses when that answer arrives.
struct FakeExtension final : ExtensionStateQuerying {
    void queryExtensionState(std::function<void(std::optional<bool>)> completion) override {
        ++queries;
        completion(state);
    }
    void showExtensionPreferences(std::function<void()> completion) override {
        pending.push_back(completion);
    }
    std::optional<bool> state = true;
    int queries = 0;
    std::vector<std::function<void()>> pending;
};

// Register and unregister count their calls and return failure, where nullopt means success;
// enabled is what a status check reads.
struct FakeLoginItem final : LoginItemSwitching {
    bool loginItemEnabled() override { return enabled; }
    std::optional<std::string> registerLoginItem() override {
        ++registers;
        return failure;
    }
    std::optional<std::string> unregisterLoginItem() override {
        ++unregisters;
        return failure;
    }
    bool enabled = false;
    std::optional<std::string> failure;
    int registers = 0;
    int unregisters = 0;
};

class StatusPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue.adoptCurrentThread();
        // Every fixture has a page in its temp directory; tests wanting no page point the
        // resources elsewhere.
        dir.write("Main.html", "<p>page</p>");
    }

    // The bundle path sits under /Applications, so locationOk holds. The permission probe counts
    // its calls in probes and answers from readable, letting a test change the answer midway.
    ViewController::Environment environment(std::optional<std::filesystem::path> resources) {
        return {"/Applications/Quorvane.app",
                "/home/u",
                resources,
                extension,
                loginItem,
                [] { return std::filesystem::path("/home/u/Library/Safari/Bookmarks.plist"); },
                [this](const std::filesystem::path&) {
                    ++probes;
                    return readable;
                },
                queue};
    }

    // Gives an empty string when nothing was evaluated, so a comparison fails instead of reading
    // an empty vector.
    std::string lastScript() const { return view.scripts.empty() ? "" : view.scripts.back(); }

    testing::TempDir dir;
    ManualClock clock;
    ManualMainQueue queue{&clock};
    FakeView view;
    FakeExtension extension;
    FakeLoginItem loginItem;
    bool readable = true;
    int probes = 0;
};

TEST(StatusPage, LocationIsAPlainPrefixTest) {
    struct Case {
        const char* path;
        bool ok;
    };
    // The check is a plain prefix: "/ApplicationsOld" passes because it begins with
    // "/Applications". Paths under the home's Applications and build/DerivedData also pass, while
    // Downloads and /opt do not.
    for (const Case& c : std::vector<Case>{{"/Applications/Quorvane.app", true},
                                           {"/Applications/Tools/Quorvane.app", true},
                                           {"/ApplicationsOld/Quorvane.app", true},
                                           {"/home/u/Applications/Quorvane.app", true},
                                           {"/home/u/build/DerivedData/Quorvane.app", true},
                                           {"/home/u/Downloads/Quorvane.app", false},
                                           {"/opt/Quorvane.app", false}}) {
        EXPECT_EQ(ViewController::locationOk(c.path, "/home/u"), c.ok) << c.path;
    }
}

TEST(StatusPage, ScriptTextIsExact) {
    // Pins the script text exactly, indentation and newlines included. The fifth field,
    // canManageLoginItems, comes out true though only four flags are passed.
    EXPECT_EQ(ViewController::updateStatusScript(true, false, true, false),
              "    updateStatus({\n        locationOk: true,\n        extensionEnabled: false,\n"
              "        permissionGranted: true,\n        loginItemEnabled: false,\n"
              "        canManageLoginItems: true\n    })");
}

TEST_F(StatusPageTest, LoadsThePageAndReportsAfterEveryNavigation) {
    ViewController controller(&view, environment(dir.path()));
    controller.viewDidLoad();
    // The page comes from the resources directory, and that same directory is what the view is
    // allowed to read.
    ASSERT_EQ(view.loaded, std::vector<std::filesystem::path>{dir / "Main.html"});
    EXPECT_EQ(view.readable, dir.path());
    EXPECT_EQ(view.handlerName, "controller");

    // Set before the navigation, so the report proves the state is read when the queued check
    // runs, which runPending triggers.
    loginItem.enabled = true;
    view.navigation();
    queue.runPending();
    EXPECT_EQ(lastScript(), ViewController::updateStatusScript(true, true, true, true));
}

TEST_F(StatusPageTest, WithoutThePageOrAViewNothingLoads) {
    // A missing resources path and a directory without Main.html both leave viewDidLoad loading
    // nothing.
    ViewController noResources(&view, environment(std::nullopt));
    noResources.viewDidLoad();
    ViewController noPage(&view, environment(dir / "missing"));
    noPage.viewDidLoad();
    EXPECT_TRUE(view.loaded.empty());

    // With a null view, querying still reaches the extension once; only the resulting update has
    // nowhere to go.
    ViewController noView(nullptr, environment(dir.path()));
    noView.viewDidLoad();
    noView.queryExtensionState();
    queue.runPending();  // the update finds no view and is dropped
    EXPECT_EQ(extension.queries, 1);
}

TEST_F(StatusPageTest, EachMessageActsAndRechecks) {
    ViewController controller(&view, environment(dir.path()));
    controller.viewDidLoad();

    extension.state = false;
    // Each message performs its action and then rechecks; the recheck is queued, so runPending is
    // needed before the script appears.
    view.handler(json::value("refresh-status"));
    queue.runPending();
    EXPECT_EQ(lastScript(), ViewController::updateStatusScript(true, false, true, false));

    extension.state = std::nullopt;  // no answer counts as off
    readable = false;
    probes = 0;
    view.handler(json::value("request-permission"));
    queue.runPending();
    EXPECT_EQ(probes, 2);  // the probe, then the re-check
    EXPECT_EQ(lastScript(), ViewController::updateStatusScript(true, false, false, false));

    // A failed register prints its reason, while the failed unregister adds no line. Both messages
    // still recheck, giving two more queries.
    LogCapture log;
    loginItem.failure = "boom";
    int queries = extension.queries;
    view.handler(json::value("enable-login-item"));
    view.handler(json::value("disable-login-item"));
    queue.runPending();
    EXPECT_EQ(loginItem.registers, 1);
    EXPECT_EQ(loginItem.unregisters, 1);
    EXPECT_EQ(log.printedLines(), std::vector<std::string>{"Failed to enable login item: boom"});
    EXPECT_EQ(extension.queries, queries + 2);

    std::size_t scripts = view.scripts.size();
    queries = extension.queries;
    // A number, an object, an unknown string and null are all ignored: even after five seconds
    // there is no query and no new script.
    for (const char* body : {"42", R"({"a":1})", R"("unknown")", "null"}) {
        view.handler(*parseJson(body));
    }
    queue.advance(5s);
    EXPECT_EQ(extension.queries, queries);
    EXPECT_EQ(view.scripts.size(), scripts);
}

// Each preferences answer schedules a recheck one second later. Trace: the first answer comes at
// 300 ms and is due at 1300. The second comes at 800 and is due at 1800. At 1299 nothing has run,
// at 1300 one query runs, and at 1800 the second one runs.
TEST_F(StatusPageTest, PreferencesAreRecheckedOneSecondAfterEachAnswer) {
    ViewController controller(&view, environment(dir.path()));
    controller.viewDidLoad();
    view.handler(json::value("open-preferences"));
    queue.advance(300ms);
    view.handler(json::value("open-preferences"));
    ASSERT_EQ(extension.pending.size(), 2u);
    int queries = extension.queries;

    extension.pending[0]();
    queue.advance(500ms);
    extension.pending[1]();
    queue.advance(499ms);
    EXPECT_EQ(extension.queries, queries);
    queue.advance(1ms);
    EXPECT_EQ(extension.queries, queries + 1);
    queue.advance(500ms);
    EXPECT_EQ(extension.queries, queries + 2);
    // The extension state is still true and the login item is still off, so this is the last
    // recheck's result.
    EXPECT_EQ(lastScript(), ViewController::updateStatusScript(true, true, true, false));
}

TEST_F(StatusPageTest, AControllerGoneBeforeItsAnswersDoesNothing) {
    auto controller = std::make_unique<ViewController>(&view, environment(dir.path()));
    controller->viewDidLoad();
    view.handler(json::value("open-preferences"));
    view.handler(json::value("refresh-status"));
    // The controller is destroyed with a preferences answer pending and a refresh queued; neither
    // reaches the view afterwards.
    controller.reset();
    extension.pending[0]();
    queue.advance(2s);
    EXPECT_TRUE(view.scripts.empty());
}

// The Qt tests share one QApplication and read Main.html from the source tree's resources.
class QtStatusPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureQtApplication();
        resources = std::filesystem::path(QUORVANE_SOURCE_DIR) / "Quorvane/Resources";
    }

    // Sends the press and the release straight to the widget, so neither window focus nor a
    // running event loop is needed.
    void key(QWidget* widget, int key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
    }

    std::filesystem::path resources;
};

TEST_F(QtStatusPageTest, TabAndReturnOnEachLinkPostItsMessage) {
    QtStatusPageView view;
    std::vector<std::string> messages;
    view.setScriptMessageHandler(
        "controller", [&](const json::value& body) { messages.push_back(std::string(body.as_string())); });
    view.resize(560, 420);
    view.show();
    view.setFocus();
    view.load(resources / "Main.html", resources);
    const std::vector<std::string> expected = {"open-preferences", "request-permission", "enable-login-item",
                                               "disable-login-item", "refresh-status"};
    // Each Tab moves to the next link in page order, matching expected. The update evaluated
    // between presses re-renders the page, and the next Tab must still start from the link focused
    // before.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        key(&view, Qt::Key_Tab);
        key(&view, Qt::Key_Return);
        // A status update between presses keeps the focused link.
        view.evaluate(ViewController::updateStatusScript(i % 2 == 0, true, false, true));
    }
    EXPECT_EQ(messages, expected);
}

TEST_F(QtStatusPageTest, RendersOnlyTheControllersCallAndLoadsNothingOutside) {
    QtStatusPageView view;
    std::vector<std::string> messages;
    view.setScriptMessageHandler(
        "controller", [&](const json::value& body) { messages.push_back(std::string(body.as_string())); });
    view.load(resources / "Main.html", resources);
    QString before = view.toPlainText();
    EXPECT_TRUE(before.contains("Checking"));

    // Only the controller's full call changes the text: a partial updateStatus call or any other
    // script leaves it exactly as before.
    view.evaluate("updateStatus({locationOk: true})");
    view.evaluate("alert(1)");
    EXPECT_EQ(view.toPlainText(), before);

    view.evaluate(ViewController::updateStatusScript(true, false, true, false));
    QString after = view.toPlainText();
    EXPECT_TRUE(after.contains("\u2713 Runs from an Applications folder"));
    EXPECT_TRUE(after.contains("\u2717 Not enabled"));
    EXPECT_TRUE(after.contains("\u2713 Readable"));
    EXPECT_TRUE(after.contains("\u2717 Off"));
    EXPECT_FALSE(after.contains("Checking"));

    // Clicking a link of any kind posts no message and does not navigate away.
    for (const char* link : {"file:///etc/passwd", "https://example.com/", "Main.html"}) {
        Q_EMIT view.anchorClicked(QUrl(link));
    }
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(view.toPlainText(), after);
    // loadResource gives an invalid QVariant for an absolute file URL, a remote URL and a path
    // leaving the resources folder; only a file inside loads.
    EXPECT_FALSE(view.loadResource(QTextDocument::HtmlResource, QUrl("file:///etc/passwd")).isValid());
    EXPECT_FALSE(
        view.loadResource(QTextDocument::ImageResource, QUrl("https://example.com/x.png")).isValid());
    EXPECT_FALSE(view.loadResource(QTextDocument::HtmlResource, QUrl("../CMakeLists.txt")).isValid());
    EXPECT_TRUE(view.loadResource(QTextDocument::HtmlResource, QUrl("Main.html")).isValid());
}

TEST_F(QtStatusPageTest, TheWindowConnectsTheControllerBeforeThePageLoads) {
    testing::TempDir home;
    ManualMainQueue queue;
    queue.adoptCurrentThread();
    FakeExtension extension;
    FakeLoginItem loginItem;
    // A bundle in Downloads fails locationOk. processEvents ends the page load, whose navigation
    // queues the check, and runPending delivers it. The failure text can only appear if the
    // handler was connected before the load.
    StatusPageWindow window({"/home/u/Downloads/Quorvane.app", "/home/u", resources, extension, loginItem,
                             [] { return std::filesystem::path("/nonexistent"); },
                             [](const std::filesystem::path&) { return false; }, queue});
    QApplication::processEvents();  // the navigation ends
    queue.runPending();
    EXPECT_TRUE(window.view().toPlainText().contains("\u2717 Move Quorvane to an Applications folder"));
}

}  // namespace
}  // namespace quorvane
