/*
 * Tests the SQLite-backed search index and the D-Bus search provider that serves it to the
 * desktop. SqliteSearchIndex writes asynchronously and calls back on a ManualMainQueue. The
 * fixture drains that queue until the single completion arrives. SearchIndexReader opens the same
 * file independently to tokenize terms, build the match expression, search and fetch hit details.
 * SearchProviderTest runs the provider on a private dbus-daemon and calls it over a second
 * connection. This checks result order, safe handling of query syntax, metadata and how
 * activations reach the routing callbacks.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QElapsedTimer>

#include "App/SearchProvider.hpp"
#include "App/SpotlightRouting.hpp"
#include "App/SqliteSearchIndex.hpp"
#include "App/UpdateTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

// Bookmarks get the bookmark prefix, domain and URL type; the URL defaults to example.com, while
// the description host stays empty unless one is given.
SearchableItem bookmark(const std::string& id, const std::string& title,
                        std::vector<std::string> keywords = {},
                        std::optional<std::string> host = std::nullopt) {
    return {kBookmarkIdentifierPrefix + id,
            kBookmarkDomain,
            kURLContentType,
            title,
            "https://" + host.value_or("example.com") + "/",
            host,
            std::move(keywords)};
}

// Folders have no URL and no host, so their hits carry no description.
SearchableItem folder(const std::string& id, const std::string& title) {
    return {kFolderIdentifierPrefix + id,
            kFolderDomain,
            kFolderContentType,
            title,
            std::nullopt,
            std::nullopt,
            {}};
}

class SearchIndexTest : public ::testing::Test {
  protected:
    // Makes this thread the queue's thread so runPending here delivers the index completions.
    void SetUp() override { queue.adoptCurrentThread(); }

    // Runs one index operation to its completion on the main queue.
    std::optional<IndexError> wait(const std::function<void(SearchableIndexing::Completion)>& operation) {
        // The nested optional tells "not called yet" (outer empty) apart from "called with no
        // error" (inner empty).
        std::optional<std::optional<IndexError>> result;
        int calls = 0;
        operation([&](std::optional<IndexError> error) {
            ++calls;
            result = error;
        });
        // Polls at most 2000 times with 1 ms sleeps, about two seconds, stopping as soon as a
        // completion lands.
        for (int i = 0; i < 2000 && !result; ++i) {
            queue.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One more drain after the result arrives, so a second completion would be counted and
        // fail the check below.
        queue.runPending();
        EXPECT_EQ(calls, 1);
        // A completion that never came reports as an IndexError with domain "timeout" and code 0.
        return result.value_or(IndexError{"timeout", 0});
    }

    std::optional<IndexError> index(SqliteSearchIndex& store, std::vector<SearchableItem> items) {
        return wait([&](auto done) { store.indexSearchableItems(std::move(items), done); });
    }

    testing::TempDir dir;
    ManualMainQueue queue;
};

TEST_F(SearchIndexTest, FindsByWordsAndPrefixesFoldersFirstInIndexOrder) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    ASSERT_EQ(index(store, {bookmark("1", "Swift Guide", {"dev"}), bookmark("2", "Café notes"),
                            folder("f", "Swift projects"), bookmark("3", "Other", {}, "swift.org")}),
              std::nullopt);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    using Ids = std::vector<std::string>;
    // Folders sort before bookmarks, then index order. Bookmark 3 matches through its host
    // swift.org, not its title.
    EXPECT_EQ(reader.search({"swift"}),
              (Ids{"app.quorvane.folder.f", "app.quorvane.bookmark.1", "app.quorvane.bookmark.3"}));
    // The last term matches as a prefix: "gu" finds "Guide".
    EXPECT_EQ(reader.search({"swift", "gu"}), Ids{"app.quorvane.bookmark.1"});
    // Diacritics are folded: "cafe" finds "Café".
    EXPECT_EQ(reader.search({"cafe"}), Ids{"app.quorvane.bookmark.2"});
    EXPECT_EQ(reader.search({"dev"}), Ids{"app.quorvane.bookmark.1"});
    EXPECT_TRUE(reader.search({}).empty());
    EXPECT_TRUE(reader.search({"missing"}).empty());

    // Query syntax in the terms is taken as text, never as operators.
    for (const std::vector<std::string>& terms : std::vector<std::vector<std::string>>{
             {"\"x\"", "OR", "y*"}, {"NEAR("}, {"\""}, {"title:swift"}, {"-"}}) {
        std::string error;
        // Each of these must return nothing without an error, which shows quotes, OR, NEAR, column
        // filters and '*' are matched as text.
        EXPECT_TRUE(reader.search(terms, &error).empty());
        EXPECT_EQ(error, "");
    }
    using Tokens = std::vector<std::vector<std::string>>;
    // Each token is quoted with inner quotes doubled, tokens are joined by spaces and only the
    // last token gets '*'. So a"b becomes "a""b" and d becomes "d"*.
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{"a\"b"}, {"c", "d"}}), "\"a\"\"b\" \"c\" \"d\"*");
    // An empty final group is dropped, so the star moves to "a", the last token present.
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{"a"}, {}}), "\"a\"*");
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{}, {}}), "");

    // Hits keep the requested order and skip the unknown id 9, so two come back for three ids.
    auto hits = reader.hits({"app.quorvane.bookmark.3", "app.quorvane.folder.f", "app.quorvane.bookmark.9"});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].title, "Other");
    EXPECT_EQ(hits[0].description, "swift.org");
    EXPECT_EQ(hits[1].description, std::nullopt);
}

// Terms are split and folded as the indexed text was, and each part must
// occur somewhere; the part typed last may be unfinished.
TEST_F(SearchIndexTest, TermsJoinedByPunctuationMatchTheirPartsAndTheLastPartAsAPrefix) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    ASSERT_EQ(index(store, {bookmark("1", "Notes on foo-bar.example", {}, "docs.example.org"),
                            bookmark("2", "Bar of Foo"), bookmark("3", "Über Straße")}),
              std::nullopt);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    // Tokens are lowercased and split at punctuation; a term of punctuation only yields none.
    EXPECT_EQ(reader.tokens("Foo-Bar.EXAMPLE"), (std::vector<std::string>{"foo", "bar", "example"}));
    EXPECT_EQ(reader.tokens("--"), std::vector<std::string>{});

    using Ids = std::vector<std::string>;
    const Ids first{"app.quorvane.bookmark.1"};
    const Ids both{"app.quorvane.bookmark.1", "app.quorvane.bookmark.2"};
    const std::vector<std::pair<std::vector<std::string>, Ids>> cases{
        {{"foo-bar"}, both},
        {{"foo-bar.exa"}, first},
        {{"docs.example.o"}, first},
        {{"notes", "foo-"}, first},
        {{"uber"}, {"app.quorvane.bookmark.3"}},
        {{"strasse"}, {}},
        {{"--", "foo"}, both},
        {{"foo", "--"}, both},
        {{"bar's"}, {}},
    };
    for (const auto& [terms, expected] : cases) {
        std::string error;
        EXPECT_EQ(reader.search(terms, &error), expected) << terms.front();
        EXPECT_EQ(error, "") << terms.front();
    }
}

TEST_F(SearchIndexTest, UpsertRewritesOnlyChangedRowsAndDeletesByIdOrDomain) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    std::vector<SearchableItem> items = {bookmark("1", "One"), bookmark("2", "Two"), folder("f", "Folder")};
    ASSERT_EQ(index(store, items), std::nullopt);
    // totalChanges counts rows written, so reindexing identical items must leave it unchanged.
    long long before = store.totalChanges();
    ASSERT_EQ(index(store, items), std::nullopt);
    EXPECT_EQ(store.totalChanges(), before);

    items[1].title = "Deux";
    ASSERT_EQ(index(store, items), std::nullopt);
    // Only the changed title is rewritten, and the old word disappears from the search.
    EXPECT_GT(store.totalChanges(), before);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    EXPECT_TRUE(reader.search({"two"}).empty());
    EXPECT_EQ(reader.search({"deux"}).size(), 1u);

    ASSERT_EQ(wait([&](auto done) {
                  store.deleteSearchableItemsWithIdentifiers({kBookmarkIdentifierPrefix + std::string("1")},
                                                             done);
              }),
              std::nullopt);
    EXPECT_TRUE(reader.search({"one"}).empty());
    // Deleting the folder domain leaves the bookmarks; "deux" still matches below.
    ASSERT_EQ(
        wait([&](auto done) { store.deleteSearchableItemsWithDomainIdentifiers({kFolderDomain}, done); }),
        std::nullopt);
    EXPECT_TRUE(reader.search({"folder"}).empty());
    EXPECT_EQ(reader.search({"deux"}).size(), 1u);

    // The database and its WAL and shared-memory files are all created owner-only, mode 0600.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        ASSERT_EQ(stat((dir.path().string() + "/" + kSearchIndexFileName + suffix).c_str(), &info), 0)
            << suffix;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
}

TEST_F(SearchIndexTest, AWipeEmptiesTheIndexAndAFileOfAnOlderLayoutIsReplaced) {
    {
        // An index file as an earlier build left it.
        sqlite3* db = nullptr;
        // A plain table named items with a different layout stands in for an older file.
        ASSERT_EQ(sqlite3_open((dir / kSearchIndexFileName).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE items(id INTEGER PRIMARY KEY, identifier TEXT);"
                               "INSERT INTO items(identifier) VALUES ('app.quorvane.bookmark.old');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Opening the store replaces the old layout, so the old row is never found.
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    std::vector<SearchableItem> items = {bookmark("1", "Alpha one"), bookmark("2", "Alpha two"),
                                         folder("f", "Alpha folder")};
    ASSERT_EQ(index(store, items), std::nullopt);
    EXPECT_EQ(reader.search({"alpha"}).size(), 3u);

    // Both domains: everything goes at once, and the next fill finds all again.
    ASSERT_EQ(wait([&](auto done) {
                  store.deleteSearchableItemsWithDomainIdentifiers({kBookmarkDomain, kFolderDomain}, done);
              }),
              std::nullopt);
    EXPECT_TRUE(reader.search({"alpha"}).empty());
    // Even a one-letter prefix matches nothing after wiping both domains.
    EXPECT_TRUE(reader.search({"a"}).empty());
    ASSERT_EQ(index(store, {items[1], items[2]}), std::nullopt);
    // After refilling with two items, the folder still sorts first.
    EXPECT_EQ(reader.search({"alph"}),
              (std::vector<std::string>{"app.quorvane.folder.f", "app.quorvane.bookmark.2"}));

    // Later changes go through the triggers again.
    ASSERT_EQ(index(store, {bookmark("3", "Alpha three")}), std::nullopt);
    ASSERT_EQ(wait([&](auto done) {
                  store.deleteSearchableItemsWithIdentifiers({kBookmarkIdentifierPrefix + std::string("2")},
                                                             done);
              }),
              std::nullopt);
    EXPECT_EQ(reader.search({"alpha"}),
              (std::vector<std::string>{"app.quorvane.folder.f", "app.quorvane.bookmark.3"}));
    EXPECT_TRUE(reader.search({"two"}).empty());
    EXPECT_TRUE(reader.search({"old"}).empty());
}

TEST_F(SearchIndexTest, AnUnusableFileFailsEveryOperationWithAnSQLiteError) {
    // A directory at the file's path makes opening the database fail.
    std::filesystem::create_directory(dir / kSearchIndexFileName);  // a directory where the file belongs
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    auto error = index(store, {bookmark("1", "One")});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "SQLite");
    EXPECT_NE(error->code, 0);
    // A later delete fails too: the store keeps reporting the error.
    EXPECT_TRUE(
        wait([&](auto done) { store.deleteSearchableItemsWithDomainIdentifiers({kBookmarkDomain}, done); }));
}

// Calls the provider over a second connection, as the desktop does.
class SearchProviderTest : public SearchIndexTest {
  protected:
    void SetUp() override {
        SearchIndexTest::SetUp();
        testing::ensureQtApplication();
        // A bus of the test's own: the provider's name is one per bus, and
        // other tests running at once may own it on the shared session bus.
        privateBus.emplace(dir.path());
        if (!privateBus->ready()) {
            GTEST_SKIP() << "no dbus-daemon";
        }
    }
    void TearDown() override {
        // Qt reuses named connections, so both are dropped so that the next test connects to its
        // own new bus.
        QDBusConnection::disconnectFromBus("search-provider");
        QDBusConnection::disconnectFromBus("search-client");
        SearchIndexTest::TearDown();
    }

    // The provider's connection.
    QDBusConnection bus() {
        return QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()),
                                             "search-provider");
    }

    std::optional<testing::PrivateBus> privateBus;

    // The client connection is named, so repeated calls reuse one connection.
    QDBusMessage call(const QString& method, const QVariantList& arguments) {
        QDBusConnection client =
            QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()), "search-client");
        QDBusMessage message = QDBusMessage::createMethodCall(
            SearchProvider::kBusName, SearchProvider::kObjectPath, "org.gnome.Shell.SearchProvider2", method);
        message.setArguments(arguments);
        // The call is asynchronous, with a 5-second timeout. The provider lives in this same
        // thread and answers only while the loop below pumps events, for up to 6 seconds.
        QDBusPendingCall pending = client.asyncCall(message, 5000);
        QElapsedTimer timer;
        timer.start();
        while (!pending.isFinished() && timer.elapsed() < 6000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return pending.reply();
    }
};

TEST_F(SearchProviderTest, AnswersTheDesktopsSearchOverTheBus) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    ASSERT_EQ(
        index(store, {bookmark("b1", "Swift Guide", {"dev"}, "www.example.com"), folder("f1", "Swift")}),
        std::nullopt);
    std::vector<UserActivity> activities;
    SearchProvider provider(dir / kSearchIndexFileName,
                            [&](const UserActivity& activity) { activities.push_back(activity); });
    ASSERT_TRUE(provider.registerOn(bus()));

    QDBusMessage reply = call("GetInitialResultSet", {QStringList{"swift"}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(reply.arguments().at(0).toStringList(),
              (QStringList{"app.quorvane.folder.f1", "app.quorvane.bookmark.b1"}));

    // A subsearch with no previous results still narrows by the new terms, and "gui" matches as a
    // prefix.
    reply = call("GetSubsearchResultSet", {QStringList{}, QStringList{"swift", "gui"}});
    EXPECT_EQ(reply.arguments().at(0).toStringList(), QStringList{"app.quorvane.bookmark.b1"});

    for (const QStringList& terms : {QStringList{"\"x\"", "OR", "y*"}, QStringList{"NEAR("}}) {
        reply = call("GetInitialResultSet", {terms});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(reply.arguments().at(0).toStringList().isEmpty());
    }

    reply = call("GetResultMetas", {QStringList{"app.quorvane.bookmark.b1"}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    QList<QVariantMap> metas;
    // The metas come back as an array of maps that QDBusArgument has to demarshal.
    reply.arguments().at(0).value<QDBusArgument>() >> metas;
    ASSERT_EQ(metas.size(), 1);
    EXPECT_EQ(metas[0]["name"].toString(), "Swift Guide");
    EXPECT_EQ(metas[0]["description"].toString(), "www.example.com");

    // Activation makes a search-action activity carrying the full identifier and no webpage URL.
    reply = call("ActivateResult", {QString("app.quorvane.bookmark.b1"), QStringList{"swift"}, 0u});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].activityType, kSearchableItemActionType);
    EXPECT_EQ(activities[0].itemIdentifier, "app.quorvane.bookmark.b1");
    EXPECT_EQ(activities[0].webpageURL, std::nullopt);

    // LaunchSearch produces no activity, so the count stays at one.
    reply = call("LaunchSearch", {QStringList{"swift"}, 0u});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(activities.size(), 1u);
}

using testing::RecordingOpener;

// What the desktop's search finds, chosen over the bus, reaches the routing:
// a bookmark's URL goes to the opener, a folder to the menu bar.
TEST_F(SearchProviderTest, AChosenResultOpensTheBookmarkOrShowsTheFolder) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    ASSERT_EQ(index(store, {bookmark("b1", "Swift Guide", {"Swift", "Guide"}, "www.example.com"),
                            folder("f1", "Swift projects")}),
              std::nullopt);
    RecordingOpener opener;
    std::vector<std::string> shown;
    Logger logger("AppDelegate");
    // The routing receives ids without their prefix: "b1" resolves to a URL, and any other id has
    // none.
    SpotlightRoute route{[](const std::string& id) -> std::optional<std::string> {
                             if (id == "b1") {
                                 return "https://www.example.com/swift";
                             }
                             return std::nullopt;
                         },
                         [&](const std::string& folderId) { shown.push_back(folderId); }, opener, logger};
    SearchProvider provider(dir / kSearchIndexFileName,
                            [&](const UserActivity& activity) { routeSpotlightActivity(activity, route); });
    ASSERT_TRUE(provider.registerOn(bus()));

    QDBusMessage reply = call("GetInitialResultSet", {QStringList{"swift"}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QStringList found = reply.arguments().at(0).toStringList();
    ASSERT_EQ(found, (QStringList{"app.quorvane.folder.f1", "app.quorvane.bookmark.b1"}));
    for (const QString& identifier : found) {
        reply = call("ActivateResult", {identifier, QStringList{"swift"}, 0u});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    }
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://www.example.com/swift"});
    EXPECT_EQ(shown, std::vector<std::string>{"f1"});

    // A second provider finds the name taken: one error, the first keeps answering.
    LogCapture log;
    // A second provider on the same bus cannot take the name or path; it logs the failure and the
    // first one keeps serving.
    SearchProvider second(dir / kSearchIndexFileName, nullptr);
    EXPECT_FALSE(second.registerOn(bus()));
    EXPECT_TRUE(log.contains("name is taken") || log.contains("object path is taken"));
    reply = call("GetInitialResultSet", {QStringList{"proj"}});
    // "proj" is a prefix of "projects" in the folder title.
    EXPECT_EQ(reply.arguments().value(0).toStringList(), QStringList{"app.quorvane.folder.f1"});
}

// Without a session bus the provider only says so, once.
TEST(SearchProviderNoBus, LogsOneErrorAndAnswersNothing) {
    testing::ensureQtApplication();
    LogCapture log;
    SearchProvider provider("/nonexistent/search-index.sqlite", nullptr);
    // A connection that was never opened acts as no session bus: registration fails and the
    // failure is logged.
    EXPECT_FALSE(provider.registerOn(QDBusConnection(QString("not-connected"))));
    EXPECT_TRUE(log.contains("No session bus"));
    // Called directly, the method returns an empty list when the index file does not exist.
    EXPECT_TRUE(provider.GetInitialResultSet({"swift"}).isEmpty());
}

}  // namespace
}  // namespace quorvane
