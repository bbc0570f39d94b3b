// The desktop's search over the running application: the real executable
// over a container, a bookmarks file and a home of the test's own, on a
// session bus of the test's own that a second connection asks as the desktop does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "App/DesktopSearch/SearchProvider.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ApplicationProcess;
using quorvane::testing::PrivateBus;
using quorvane::testing::TempDir;

// A bookmark of the generated file whose title is one plain word or more.
std::optional<BookmarkNode> plainlyTitledBookmark(const std::vector<BookmarkNode>& nodes) {
    for (const BookmarkNode& node : nodes) {
        if (node.type == "bookmark" && node.url && node.title.size() >= 4 &&
            std::all_of(node.title.begin(), node.title.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ' '; })) {
            return node;
        }
        if (node.children) {
            if (auto found = plainlyTitledBookmark(*node.children)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

QCoreApplication& qtApplication() {
    static int argc = 1;
    static char name[] = "quorvane-tests";
    static char* argv[] = {name, nullptr};
    static auto* application = QCoreApplication::instance() != nullptr ? QCoreApplication::instance()
                                                                       : new QCoreApplication(argc, argv);
    return *application;
}

// Starts the application over a generated bookmarks file and a container
// that `prepare` may add to, and checks that the desktop's search finds a
// bookmark by its title over the bus. The application's log is returned;
// nothing when there is no bus daemon to run it with.
std::optional<std::string> expectTheDesktopsSearchFindsABookmark(
    const std::function<void(const std::filesystem::path&)>& prepare) {
    qtApplication();
    TempDir dir;
    PrivateBus bus(dir.path());
    if (!bus.ready()) {
        return std::nullopt;
    }
    const std::filesystem::path container = dir / "container";
    const std::filesystem::path bookmarks = dir / "Bookmarks.plist";
    std::filesystem::create_directories(container);
    prepare(container);
    EXPECT_TRUE(writeFileAtomically(
        bookmarks, PropertyListSerialization::write(tools::BookmarkFileGenerator(40, 7).generate())));
    const auto wanted = plainlyTitledBookmark(PlistBridge(bookmarks).readBookmarks());
    if (!wanted) {
        ADD_FAILURE() << "no plainly titled bookmark";
        return "";
    }
    const QString expected = QString::fromStdString("app.quorvane.bookmark." + wanted->id);
    const QStringList terms = QString::fromStdString(wanted->title).split(' ', Qt::SkipEmptyParts);

    ApplicationProcess app(container, bookmarks, {}, std::nullopt, "",
                           {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    auto log = [&] { return readWholeFile(dir / "container.app.stderr").value_or(""); };
    if (!app.waitUntilReady()) {
        ADD_FAILURE() << log();
        return "";
    }

    QDBusConnection desktop = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "desktop");
    EXPECT_TRUE(desktop.isConnected());
    auto call = [&](const QString& method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            SearchProvider::kBusName, SearchProvider::kObjectPath, "org.gnome.Shell.SearchProvider2", method);
        message.setArguments(arguments);
        return desktop.call(message, QDBus::Block, 2000);
    };

    // The first run indexes what the popover loaded; the desktop asks meanwhile.
    QStringList found;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!found.contains(expected) && std::chrono::steady_clock::now() < deadline) {
        QDBusMessage reply = call("GetInitialResultSet", {terms});
        if (reply.type() == QDBusMessage::ReplyMessage) {
            found = reply.arguments().value(0).toStringList();
        }
        if (!found.contains(expected)) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(found.contains(expected)) << found.join(",").toStdString() << "\n" << log();

    qDBusRegisterMetaType<QList<QVariantMap>>();
    QDBusMessage metas = call("GetResultMetas", {QStringList{expected}});
    EXPECT_EQ(metas.type(), QDBusMessage::ReplyMessage) << metas.errorMessage().toStdString();
    QList<QVariantMap> results;
    metas.arguments().value(0).value<QDBusArgument>() >> results;
    EXPECT_EQ(results.size(), 1);
    EXPECT_EQ(results.value(0)["name"].toString().toStdString(), wanted->title);

    // Query syntax typed into the desktop's search is only text.
    for (const QStringList& hostile : {QStringList{"\"x\"", "OR", "y*"}, QStringList{"NEAR("}}) {
        QDBusMessage reply = call("GetInitialResultSet", {hostile});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The index and its snapshot live in the container, private to the user.
    struct stat info {};
    EXPECT_EQ(::stat((container / "search-index.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The snapshot is written off the main thread after the index's commit,
    // which is what lets the provider answer: it may follow a moment later.
    EXPECT_TRUE(
        testing::waitUntil([&] { return std::filesystem::exists(container / "spotlight-indexed-ids.json"); },
                           std::chrono::seconds(10)));
    // The desktop finds the provider through the application's desktop entry,
    // which is written off the main thread too.
    const std::filesystem::path entry =
        dir / "container.home/.local/share/applications/app.quorvane.Quorvane.desktop";
    EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(entry); }, std::chrono::seconds(10)));

    EXPECT_EQ(app.terminate(), 0) << log();
    EXPECT_EQ(log().find("No session bus"), std::string::npos);
    // Once the application has quit nobody answers: no service file starts it again.
    QDBusMessage after = call("GetInitialResultSet", {terms});
    EXPECT_EQ(after.type(), QDBusMessage::ErrorMessage);
    std::vector<std::string> setAside;
    for (const auto& entry : std::filesystem::directory_iterator(container)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("search-index.sqlite.unreadable-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm")) {
            setAside.push_back(name);
        }
    }
    return log() + "\nset aside: " + std::to_string(setAside.size());
}

TEST(DesktopSearchProcess, TheRunningApplicationAnswersTheDesktopsSearchForABookmarksTitle) {
    const std::optional<std::string> ran =
        expectTheDesktopsSearchFindsABookmark([](const std::filesystem::path&) {});
    if (!ran) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    const std::string& log = *ran;
    EXPECT_EQ(log.find("The search index"), std::string::npos) << log;
    EXPECT_NE(log.find("set aside: 0"), std::string::npos) << log;
}

// An index left damaged (noise after SQLite's header) gives way to a fresh
// one: the desktop's search still finds the bookmark, and one line says why.
TEST(DesktopSearchProcess, ADamagedIndexIsRebuiltAtLaunch) {
    const std::optional<std::string> ran =
        expectTheDesktopsSearchFindsABookmark([](const std::filesystem::path& container) {
            std::string bytes("SQLite format 3", 16);
            std::mt19937 noise(11);
            while (bytes.size() < 64 * 1024) {
                bytes.push_back(static_cast<char>(noise()));
            }
            std::ofstream(container / "search-index.sqlite", std::ios::binary) << bytes;
        });
    if (!ran) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    const std::string& log = *ran;
    std::size_t lines = 0;
    for (std::size_t at = log.find("The search index"); at != std::string::npos;
         at = log.find("The search index", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("The search index is unusable (file is not a database): set aside as "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("set aside: 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane
