/*
 * Tests the desktop search. SqliteSearchIndex writes bookmarks and folders into an SQLite file and
 * reports completion through the main queue. SearchIndexReader opens the same file separately and
 * turns typed terms into identifiers and hits. SearchProvider answers the desktop's
 * org.gnome.Shell.SearchProvider2 calls over D-Bus through that reader. The index tests cover
 * matching, upserts, deletions, file modes, replacing damaged or foreign files, and refusing
 * links. The provider tests run on a private bus and check the query bounds, reading off the main
 * thread, the limits on waiting calls, and the routing of chosen results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QElapsedTimer>

#include <fstream>
#include <random>
#include <set>

#include "App/AppTestSupport.hpp"
#include "App/DesktopSearch/SearchProvider.hpp"
#include "App/DesktopSearch/SpotlightRouting.hpp"
#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "App/Updates/UpdateTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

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

SearchableItem folder(const std::string& id, const std::string& title) {
    // Folders carry neither URL nor host, so their hits have no description.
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
    // The test thread becomes the main queue's thread, so completions run here whenever runPending
    // is called.
    void SetUp() override { queue.adoptCurrentThread(); }

    // Runs one index operation to its completion on the main queue.
    std::optional<IndexError> wait(const std::function<void(SearchableIndexing::Completion)>& operation) {
        // The outer optional tells a completion that never came apart from one that reported
        // success.
        std::optional<std::optional<IndexError>> result;
        int calls = 0;
        operation([&](std::optional<IndexError> error) {
            ++calls;
            result = error;
        });
        // Polls for roughly two seconds at most, one millisecond per round.
        for (int i = 0; i < 2000 && !result; ++i) {
            queue.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A last drain lets a second, wrong completion be counted before the call-count check.
        queue.runPending();
        EXPECT_EQ(calls, 1);
        // A missing completion becomes an IndexError in the timeout domain, so a caller expecting
        // nullopt fails.
        return result.value_or(IndexError{"timeout", 0});
    }

    std::optional<IndexError> index(SqliteSearchIndex& store, std::vector<SearchableItem> items) {
        return wait([&](auto done) { store.indexSearchableItems(std::move(items), done); });
    }

    // An index file of a few pages, as an earlier launch left it.
    void fillIndex(const std::filesystem::path& file) {
        SqliteSearchIndex store(file, queue);
        std::vector<SearchableItem> items;
        // Enough rows that noise written half-way into the file lands in a page past the first.
        for (int i = 0; i < 300; ++i) {
            items.push_back(bookmark(std::to_string(i), "Earlier bookmark " + std::to_string(i)));
        }
        ASSERT_EQ(index(store, std::move(items)), std::nullopt);
    }

    testing::TempDir dir;
    ManualMainQueue queue;
};

TEST_F(SearchIndexTest, FindsByWordsAndPrefixesFoldersFirstInIndexOrder) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    // Bookmark 3 matches swift only through its host, swift.org.
    ASSERT_EQ(index(store, {bookmark("1", "Swift Guide", {"dev"}), bookmark("2", "Café notes"),
                            folder("f", "Swift projects"), bookmark("3", "Other", {}, "swift.org")}),
              std::nullopt);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    using Ids = std::vector<std::string>;
    // Folders come before bookmarks, and each kind keeps the order it was indexed in.
    EXPECT_EQ(reader.search({"swift"}),
              (Ids{"app.quorvane.folder.f", "app.quorvane.bookmark.1", "app.quorvane.bookmark.3"}));
    // Every term must match; the last, gu, may be a prefix of Guide.
    EXPECT_EQ(reader.search({"swift", "gu"}), Ids{"app.quorvane.bookmark.1"});
    // Accents are folded, so cafe finds Café.
    EXPECT_EQ(reader.search({"cafe"}), Ids{"app.quorvane.bookmark.2"});
    // Keywords are searchable.
    EXPECT_EQ(reader.search({"dev"}), Ids{"app.quorvane.bookmark.1"});
    EXPECT_TRUE(reader.search({}).empty());
    EXPECT_TRUE(reader.search({"missing"}).empty());

    // Query syntax in the terms is taken as text, never as operators.
    for (const std::vector<std::string>& terms : std::vector<std::vector<std::string>>{
             {"\"x\"", "OR", "y*"}, {"NEAR("}, {"\""}, {"title:swift"}, {"-"}}) {
        std::string error;
        // These terms give neither results nor an error: every token is quoted, so the full-text
        // parser never sees them as syntax.
        EXPECT_TRUE(reader.search(terms, &error).empty());
        EXPECT_EQ(error, "");
    }
    using Tokens = std::vector<std::vector<std::string>>;
    // Each token is double-quoted with inner quotes doubled, and the tokens of all terms are
    // joined by spaces. Only the very last token gets the * prefix marker: a"b becomes "a""b", and
    // d becomes "d"*.
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{"a\"b"}, {"c", "d"}}), "\"a\"\"b\" \"c\" \"d\"*");
    // An empty last term moves the prefix marker to the last token there is.
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{"a"}, {}}), "\"a\"*");
    // No tokens at all give an empty expression.
    EXPECT_EQ(SearchIndexReader::matchExpression(Tokens{{}, {}}), "");

    // hits follows the requested order and skips unknown identifiers such as bookmark 9.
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
    // tokens lowercases and splits on punctuation; a run of punctuation alone has no tokens.
    EXPECT_EQ(reader.tokens("Foo-Bar.EXAMPLE"), (std::vector<std::string>{"foo", "bar", "example"}));
    EXPECT_EQ(reader.tokens("--"), std::vector<std::string>{});

    using Ids = std::vector<std::string>;
    const Ids first{"app.quorvane.bookmark.1"};
    const Ids both{"app.quorvane.bookmark.1", "app.quorvane.bookmark.2"};
    // foo-bar matches both rows because foo and bar need not be adjacent or in order. With exa as
    // the unfinished last part, only row 1 has example. uber finds Über because the umlaut folds
    // away, while strasse misses Straße because ß is not expanded. A term of punctuation alone
    // adds no condition wherever it stands.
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
    // An identical reindex must leave totalChanges where it was, so unchanged rows are never
    // rewritten.
    long long before = store.totalChanges();
    ASSERT_EQ(index(store, items), std::nullopt);
    EXPECT_EQ(store.totalChanges(), before);

    items[1].title = "Deux";
    ASSERT_EQ(index(store, items), std::nullopt);
    EXPECT_GT(store.totalChanges(), before);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    // The old title is gone from the index, not just shadowed.
    EXPECT_TRUE(reader.search({"two"}).empty());
    EXPECT_EQ(reader.search({"deux"}).size(), 1u);

    ASSERT_EQ(wait([&](auto done) {
                  store.deleteSearchableItemsWithIdentifiers({kBookmarkIdentifierPrefix + std::string("1")},
                                                             done);
              }),
              std::nullopt);
    EXPECT_TRUE(reader.search({"one"}).empty());
    ASSERT_EQ(
        wait([&](auto done) { store.deleteSearchableItemsWithDomainIdentifiers({kFolderDomain}, done); }),
        std::nullopt);
    // Deleting the folder domain leaves the bookmarks alone.
    EXPECT_TRUE(reader.search({"folder"}).empty());
    EXPECT_EQ(reader.search({"deux"}).size(), 1u);

    // The database and its WAL and shared-memory companions all exist and are owner read-write
    // only.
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
        // A table named items with another layout, holding one row, takes the place of a file from
        // an earlier schema.
        ASSERT_EQ(sqlite3_open((dir / kSearchIndexFileName).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE items(id INTEGER PRIMARY KEY, identifier TEXT);"
                               "INSERT INTO items(identifier) VALUES ('app.quorvane.bookmark.old');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    SearchIndexReader reader(dir / kSearchIndexFileName);
    std::vector<SearchableItem> items = {bookmark("1", "Alpha one"), bookmark("2", "Alpha two"),
                                         folder("f", "Alpha folder")};
    ASSERT_EQ(index(store, items), std::nullopt);
    EXPECT_EQ(reader.search({"alpha"}).size(), 3u);

    // Both domains: everything goes at once, and the next fill finds all again.
    ASSERT_EQ(wait([&](auto done) {
                  // Wiping both domains empties the index at once, so even a one-letter prefix
                  // finds nothing.
                  store.deleteSearchableItemsWithDomainIdentifiers({kBookmarkDomain, kFolderDomain}, done);
              }),
              std::nullopt);
    EXPECT_TRUE(reader.search({"alpha"}).empty());
    EXPECT_TRUE(reader.search({"a"}).empty());
    // After the wipe, reindexing two items finds exactly those two, the folder first.
    ASSERT_EQ(index(store, {items[1], items[2]}), std::nullopt);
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
    // Nothing of the old layout's row is found after the replacement.
    EXPECT_TRUE(reader.search({"old"}).empty());
}

TEST_F(SearchIndexTest, AnUnusableFileFailsEveryOperationWithAnSQLiteError) {
    std::filesystem::create_directory(dir / kSearchIndexFileName);  // a directory where the file belongs
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    auto error = index(store, {bookmark("1", "One")});
    ASSERT_TRUE(error);
    // Errors carry the SQLite domain and a nonzero code.
    EXPECT_EQ(error->domain, "SQLite");
    EXPECT_NE(error->code, 0);
    // Deletion reports the failure too, so wait returns an error.
    EXPECT_TRUE(
        wait([&](auto done) { store.deleteSearchableItemsWithDomainIdentifiers({kBookmarkDomain}, done); }));
}

// The index files of `dir` set aside so far: the databases, without their companions.
std::vector<std::string> setAsideCopies(const std::filesystem::path& dir) {
    // Set-aside copies are named after the index file with an .unreadable- suffix; their -wal and
    // -shm companions share that name and are left out here.
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(std::string(kSearchIndexFileName) + ".unreadable-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm")) {
            copies.push_back(name);
        }
    }
    return copies;
}

std::string readFile(const std::filesystem::path& file) {
    // "(unreadable)" marks a file that could not be read, so a comparison fails visibly.
    return readWholeFile(file).value_or("(unreadable)");
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Overwrites the file in place with noise from `offset` to its end.
void scramble(const std::filesystem::path& file, std::size_t offset) {
    // offset must not exceed the file's size. The fixed seed makes the noise the same on every
    // run, so a failure repeats.
    const std::size_t size = std::filesystem::file_size(file);
    std::mt19937 noise(7);
    std::string bytes(size - offset, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(noise());
    }
    // Opening for both input and output keeps the bytes before offset instead of truncating the
    // file.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Shapes a file directly with SQLite, bypassing the store.
void runSql(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

struct Damage {
    const char* name;
    // Creates the damaged file at the path it is given, before any store opens it.
    std::function<void(const std::filesystem::path&)> make;
    // What SQLite says of it.
    const char* error;
    // Whether the file was left in WAL mode, so that its log is never
    // rewritten before it is set aside.
    bool logged = true;
};

// A damaged index, whatever the damage, gives way to a fresh one at the next
// open: the log names SQLite's own error once, and the damaged file is kept
// aside, its log with it, as the one copy.
TEST_F(SearchIndexTest, ADamagedFileIsSetAsideAndAFreshIndexBuilt) {
    // Offset 16 lies just past SQLite's magic string and 100 past its whole file header. Noise
    // there, noise at half the file, or a file cut in half each draw one of the quoted errors. The
    // last two cases write a wrong table under this version's number and a view named items.
    const std::vector<Damage> damages{
        {"noise after the header",
         [this](const auto& file) {
             fillIndex(file);
             scramble(file, 100);
         },
         "database disk image is malformed"},
        {"noise after the magic",
         [this](const auto& file) {
             fillIndex(file);
             scramble(file, 16);
         },
         "file is not a database"},
        {"noise in a later page",
         [this](const auto& file) {
             fillIndex(file);
             scramble(file, std::filesystem::file_size(file) / 2);
         },
         "*** in database main ***"},
        {"truncated",
         [this](const auto& file) {
             fillIndex(file);
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
         },
         "database disk image is malformed"},
        {"another layout of this version",
         [](const auto& file) {
             runSql(file,
                    "CREATE TABLE items(id INTEGER PRIMARY KEY, identifier TEXT, title TEXT);"
                    "PRAGMA user_version=6;");
         },
         "has no column named", false},
        {"a view where a table belongs",
         [](const auto& file) {
             runSql(file, "CREATE TABLE t(x); CREATE VIEW items AS SELECT x AS identifier FROM t;");
         },
         "use DROP VIEW to delete view items", false},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        testing::TempDir place;
        const std::filesystem::path file = place / kSearchIndexFileName;
        // Each make runs in a fresh directory, so no earlier case's copy interferes.
        damage.make(file);
        const std::string earlierLog = "an earlier log";
        // For damage that leaves WAL mode on, a planted log lets the test check that it travels
        // with the set-aside copy unchanged.
        if (damage.logged) {
            writeFile(place / (std::string(kSearchIndexFileName) + "-wal"), earlierLog);
        }

        LogCapture capture;
        {
            SqliteSearchIndex store(file, queue);
            ASSERT_EQ(index(store, {bookmark("1", "Swift Guide"), folder("f", "Swift projects")}),
                      std::nullopt);
        }
        SearchIndexReader reader(file);
        EXPECT_EQ(reader.search({"guide"}), std::vector<std::string>{"app.quorvane.bookmark.1"});
        // None of the 300 earlier rows reached the fresh index.
        EXPECT_TRUE(reader.search({"earlier"}).empty());

        const std::vector<std::string> lines = capture.messages();
        // The whole recovery writes exactly one log line.
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[0].starts_with("The search index is unusable (")) << lines[0];
        EXPECT_NE(lines[0].find(damage.error), std::string::npos) << lines[0];
        const std::vector<std::string> copies = setAsideCopies(place.path());
        ASSERT_EQ(copies.size(), 1u);
        // The log names the copy by its file name.
        EXPECT_TRUE(capture.contains("set aside as " + copies[0] + ","));
        if (damage.logged) {
            // The planted log moved with the copy byte for byte.
            EXPECT_EQ(readFile(place / (copies[0] + "-wal")), earlierLog);
        }
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The fresh file is created owner read-write only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(SearchIndexTest, OnlyTheLatestDamagedFileIsKept) {
    const std::filesystem::path file = dir / kSearchIndexFileName;
    std::string latest;
    for (int launch = 0; launch < 2; ++launch) {
        fillIndex(file);
        scramble(file, 100);
        // A stale shared-memory file is planted on each launch to check that it moves with its
        // copy.
        writeFile(dir / (std::string(kSearchIndexFileName) + "-shm"), "a stale index of the log");
        LogCapture log;
        SqliteSearchIndex store(file, queue);
        ASSERT_EQ(index(store, {bookmark("1", "Swift Guide")}), std::nullopt);
        const std::vector<std::string> copies = setAsideCopies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(log.contains("set aside as " + copies[0]));
        // Each launch sets its copy aside under a new name.
        EXPECT_NE(copies[0], latest);
        latest = copies[0];
    }
    // The earlier copy's companions went with it.
    std::set<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".unreadable-") != std::string::npos) {
            kept.insert(name);
        }
    }
    EXPECT_TRUE(kept.contains(latest + "-shm"));
    // The latest copy's -wal may or may not exist, so it is erased before comparing. Only the
    // latest copy and its -shm remain, and nothing of the first copy is left.
    kept.erase(latest + "-wal");
    EXPECT_EQ(kept, (std::set<std::string>{latest, latest + "-shm"}));
}

// A link at any of the index's names could send the index, or the move
// aside, elsewhere: the index is refused and nothing is moved or followed.
TEST_F(SearchIndexTest, ALinkAtAnyOfTheIndexFilesIsRefusedAndLeftAlone) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE("link at" + suffix);
        testing::TempDir place;
        const std::filesystem::path file = place / kSearchIndexFileName;
        writeFile(place / "elsewhere", "someone's file");
        // For a link at a companion's name, a regular but damaged file stands at the index name,
        // one the store would otherwise set aside.
        if (!suffix.empty()) {
            writeFile(file, "not a database, and damaged");
        }
        // The link points at an unrelated file whose content must stay unchanged.
        std::filesystem::create_symlink(place / "elsewhere", file.string() + suffix);

        LogCapture log;
        SqliteSearchIndex store(file, queue);
        auto error = index(store, {bookmark("1", "One")});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "SQLite");
        // The log names the very file that is a link.
        EXPECT_TRUE(log.contains("The search index cannot be opened: " + std::string(kSearchIndexFileName) +
                                 suffix + " is a link"))
            << ::testing::PrintToString(log.messages());
        // The link stays in place, and no set-aside copy appears.
        EXPECT_TRUE(std::filesystem::is_symlink(file.string() + suffix));
        EXPECT_EQ(readFile(place / "elsewhere"), "someone's file");
        EXPECT_TRUE(setAsideCopies(place.path()).empty());
    }
}

// A reader that opened the damaged file before it was set aside reads the
// fresh one from then on.
TEST_F(SearchIndexTest, AReaderFollowsTheFreshFileThatReplacedADamagedOne) {
    const std::filesystem::path file = dir / kSearchIndexFileName;
    // A foreign layout makes the reader's search fail with an error message and no results.
    runSql(file,
           "CREATE TABLE items(id INTEGER PRIMARY KEY, identifier TEXT, title TEXT); PRAGMA user_version=6;");
    SearchIndexReader reader(file);
    std::string error;
    EXPECT_TRUE(reader.search({"swift"}, &error).empty());
    EXPECT_NE(error, "");

    // Building the store replaces the file under the open reader.
    SqliteSearchIndex store(file, queue);
    ASSERT_EQ(index(store, {bookmark("1", "Swift Guide")}), std::nullopt);
    error.clear();
    // The same reader, without being rebuilt, now finds the new row and reports no error.
    EXPECT_EQ(reader.search({"swift"}, &error), std::vector<std::string>{"app.quorvane.bookmark.1"});
    EXPECT_EQ(error, "");
    EXPECT_EQ(reader.hits({"app.quorvane.bookmark.1"}).size(), 1u);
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
    // Qt reuses a connection by its name, so disconnecting both names lets the next test connect
    // afresh to its own bus.
    void TearDown() override {
        QDBusConnection::disconnectFromBus("search-provider");
        QDBusConnection::disconnectFromBus("search-client");
        SearchIndexTest::TearDown();
    }

    // The provider's connection.
    QDBusConnection bus() {
        // Naming the connection lets TearDown drop it.
        return QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()),
                                             "search-provider");
    }

    std::optional<testing::PrivateBus> privateBus;

    // Waits by pumping Qt's event loop rather than blocking, because the provider answers on this
    // thread's loop. The 6 s loop outlasts the 5 s call timeout, so a timeout comes back as an
    // error reply.
    QDBusMessage call(const QString& method, const QVariantList& arguments) {
        QDBusConnection client =
            QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()), "search-client");
        QDBusMessage message = QDBusMessage::createMethodCall(
            SearchProvider::kBusName, SearchProvider::kObjectPath, "org.gnome.Shell.SearchProvider2", method);
        message.setArguments(arguments);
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
    // registerOn claims the provider's bus name and object path on the given connection.
    ASSERT_TRUE(provider.registerOn(bus()));

    QDBusMessage reply = call("GetInitialResultSet", {QStringList{"swift"}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // Folders come first, as in the index.
    EXPECT_EQ(reply.arguments().at(0).toStringList(),
              (QStringList{"app.quorvane.folder.f1", "app.quorvane.bookmark.b1"}));

    // The previous result list is empty, yet the subsearch still searches the index.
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
    // Metas come back as a list of string-keyed maps, read through QDBusArgument.
    reply.arguments().at(0).value<QDBusArgument>() >> metas;
    ASSERT_EQ(metas.size(), 1);
    EXPECT_EQ(metas[0]["name"].toString(), "Swift Guide");
    // The host stored at indexing is the description.
    EXPECT_EQ(metas[0]["description"].toString(), "www.example.com");

    reply = call("ActivateResult", {QString("app.quorvane.bookmark.b1"), QStringList{"swift"}, 0u});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].activityType, kSearchableItemActionType);
    EXPECT_EQ(activities[0].itemIdentifier, "app.quorvane.bookmark.b1");
    // The activity carries the identifier only, with no web page URL.
    EXPECT_EQ(activities[0].webpageURL, std::nullopt);

    reply = call("LaunchSearch", {QStringList{"swift"}, 0u});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    // LaunchSearch gets a reply but starts no activity.
    EXPECT_EQ(activities.size(), 1u);
}

// Queries no one types are answered with nothing, at once and without
// reading the index; the bounds themselves are still read.
TEST_F(SearchProviderTest, AQueryTooLongOrOfTooManyTermsGetsNoResults) {
    SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
    ASSERT_EQ(index(store, {bookmark("b1", "Swift Guide")}), std::nullopt);
    SearchProvider provider(dir / kSearchIndexFileName, nullptr);
    ASSERT_TRUE(provider.registerOn(bus()));

    // With swift's 5 bytes, 1019 dashes make exactly 1,024 bytes over all terms.
    const QString punctuation1019(1019, '-');
    struct Case {
        const char* name;
        QStringList terms;
        bool found;
    };
    // The limits are 32 terms and 1,024 UTF-8 bytes over all terms. é counts as two bytes, so
    // swift plus 1018 dashes plus é is 1,025 bytes and refused. Dashes have no tokens, so every
    // accepted query still finds b1.
    const std::vector<Case> cases{
        {"32 terms", QStringList(32, "swift"), true},
        {"33 terms", QStringList(33, "swift"), false},
        {"1 KB", {"swift", punctuation1019}, true},
        {"a byte over 1 KB", {"swift", punctuation1019 + "-"}, false},
        {"a byte over 1 KB in UTF-8", {"swift", QString(1018, '-') + QString::fromUtf8("\u00e9")}, false},
        {"one term of 120 KB", {QString(120 * 1024, 's')}, false},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GetInitialResultSet", "GetSubsearchResultSet"}) {
            QVariantList arguments{QVariant(c.terms)};
            if (std::string_view(method) == "GetSubsearchResultSet") {
                // The subsearch gets the earlier result as its previous results.
                arguments.prepend(QStringList{"app.quorvane.bookmark.b1"});
            }
            QDBusMessage reply = call(method, arguments);
            ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << c.name << " " << method;
            EXPECT_EQ(reply.arguments().at(0).toStringList(),
                      c.found ? QStringList{"app.quorvane.bookmark.b1"} : QStringList{})
                << c.name << " " << method;
        }
        std::vector<std::string> terms;
        for (const QString& term : c.terms) {
            terms.push_back(term.toStdString());
        }
        // acceptsQuery gives the same verdict the provider gives over the bus.
        EXPECT_EQ(SearchIndexReader::acceptsQuery(terms), c.found) << c.name;
    }
}

// The main thread only hands queries over: while one waits for the index
// (held by another connection), the main thread answers other calls, and a
// query too long to read is answered without queueing behind it.
TEST_F(SearchProviderTest, QueriesRunOffTheMainThread) {
    {
        // The store is closed before the provider starts, so only the exclusive holder below
        // blocks reads.
        SqliteSearchIndex store(dir / kSearchIndexFileName, queue);
        ASSERT_EQ(index(store, {bookmark("b1", "Swift Guide")}), std::nullopt);
    }
    std::vector<UserActivity> activities;
    SearchProvider provider(dir / kSearchIndexFileName,
                            [&](const UserActivity& activity) { activities.push_back(activity); });
    ASSERT_TRUE(provider.registerOn(bus()));

    // A connection that keeps every other one out of the file until it commits.
    sqlite3* opened = nullptr;
    sqlite3_open((dir / kSearchIndexFileName).c_str(), &opened);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(opened, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder.get(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder.get());

    QDBusConnection client =
        QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()), "search-client");
    auto send = [&](const QString& method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            SearchProvider::kBusName, SearchProvider::kObjectPath, "org.gnome.Shell.SearchProvider2", method);
        message.setArguments(arguments);
        return client.asyncCall(message, 10000);
    };
    LogCapture log;
    QDBusPendingCall search = send("GetInitialResultSet", {QStringList{"swift"}});
    QDBusPendingCall metas = send("GetResultMetas", {QStringList{"app.quorvane.bookmark.b1"}});
    // A single 120 KB term is past the query bound, so its empty answer must not wait for the
    // reader.
    QDBusPendingCall hostile = send("GetInitialResultSet", {QStringList{QString(120 * 1024, 's')}});
    QDBusPendingCall activation =
        send("ActivateResult", {QString("app.quorvane.bookmark.b1"), QStringList{}, 0u});
    QElapsedTimer timer;
    timer.start();
    // Loops only until the calls the main thread answers by itself have finished.
    while (!(activation.isFinished() && hostile.isFinished()) && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(activation.isFinished());
    ASSERT_TRUE(hostile.isFinished());
    // The two reads still wait behind the lock, which shows they are not holding up the main
    // thread.
    EXPECT_FALSE(search.isFinished());
    EXPECT_FALSE(metas.isFinished());
    EXPECT_EQ(activities.size(), 1u);
    EXPECT_TRUE(QDBusPendingReply<QStringList>(hostile).value().isEmpty());

    // Each waiting query is answered once the index can be read.
    holder.reset();
    while (!(search.isFinished() && metas.isFinished()) && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(search.isFinished());
    ASSERT_TRUE(metas.isFinished());
    EXPECT_EQ(search.reply().type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(metas.reply().type(), QDBusMessage::ReplyMessage);
    // Once the lock is gone, a new query finds the row.
    QDBusMessage reply = call("GetInitialResultSet", {QStringList{"swift"}});
    EXPECT_EQ(reply.arguments().value(0).toStringList(), QStringList{"app.quorvane.bookmark.b1"});
}

// A peer that sends calls without waiting for their replies: past the bounds
// on what may wait for the reader, calls get no results at once, not silence;
// the calls that waited are answered once the index can be read, and so is the
// desktop's next query. A request for more metas than the desktop shows gets
// none at once and waits for nothing.
TEST_F(SearchProviderTest, CallsPastTheWaitingBoundsAreAnsweredWithNothingAtOnce) {
    const std::filesystem::path indexFile = dir / kSearchIndexFileName;
    const std::filesystem::path realIndex = dir / "real.sqlite";
    const std::filesystem::path heldEnd = dir / "held-open";
    {
        SqliteSearchIndex store(indexFile, queue);
        ASSERT_EQ(index(store, {bookmark("b1", "Swift Guide")}), std::nullopt);
    }
    // The real index is moved away so that a FIFO can take its name in each case.
    std::filesystem::rename(indexFile, realIndex);

    // Identifiers of 100 characters: a request of 1,000 weighs over 100 KB.
    QStringList heavy(SearchProvider::kMaxResultMetas - 1, QString(100, 'x'));
    // With this real identifier appended, heavy holds exactly kMaxResultMetas identifiers.
    heavy << "app.quorvane.bookmark.b1";
    struct Case {
        const char* name;
        SearchProviderBounds bounds;
        const char* method;
        QVariantList arguments;
        std::size_t calls;
        // How many calls wait for the reader, at least and at most.
        std::size_t minWaiting;
        std::size_t maxWaiting;
    };
    // By count, 4 calls may wait, so of 40 exactly 4 wait and 36 get empty answers at once. By
    // bytes, each heavy request weighs over 100 KB against a 500 KB budget, so between one and
    // four wait. One identifier past kMaxResultMetas is refused outright, so no call waits.
    const std::vector<Case> cases{
        {"by count",
         {4, SearchProviderBounds::kMaxWaitingBytes},
         "GetInitialResultSet",
         {QStringList(30, "swift")},
         40,
         4,
         4},
        {"by bytes", {64, 500 * 1024}, "GetResultMetas", {heavy}, 8, 1, 4},
        {"over 1,000 identifiers",
         {},
         "GetResultMetas",
         {QStringList(heavy) << "app.quorvane.folder.f1"},
         8,
         0,
         0},
    };
    QDBusConnection client =
        QDBusConnection::connectToBus(QString::fromStdString(privateBus->address()), "search-client");
    auto answered = [](const std::vector<QDBusPendingCall>& calls) {
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [](const QDBusPendingCall& c) { return c.isFinished(); }));
    };
    // Search results and metas alike.
    auto noResults = [](const QDBusMessage& reply) {
        const QVariant results = reply.arguments().value(0);
        // Metas arrive as a QDBusArgument, while search results convert to a string list.
        if (results.canConvert<QDBusArgument>()) {
            QList<QVariantMap> metas;
            results.value<QDBusArgument>() >> metas;
            return metas.isEmpty();
        }
        return results.toStringList().isEmpty();
    };
    auto runUntil = [](const std::function<bool()>& done, int milliseconds) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A FIFO at the index's name holds the reader in its open until the
        // test opens the other end: what is sent meanwhile waits or is refused,
        // whatever the timing.
        std::error_code ignored;
        // The previous case's hard link is cleared first; a missing one is ignored.
        std::filesystem::remove(heldEnd, ignored);
        // Opening a FIFO for reading blocks until a writer opens it, so the provider's reader
        // stalls in its open. The hard link keeps a path to the FIFO after the real index is
        // renamed over its name.
        ASSERT_EQ(::mkfifo(indexFile.c_str(), 0600), 0);
        ASSERT_EQ(::link(indexFile.c_str(), heldEnd.c_str()), 0);
        SearchProvider provider(indexFile, nullptr, c.bounds);
        // The index comes back at its name, then the held open ends; also on
        // a failed assertion, before the provider waits for its reader.
        struct Release {
            const std::filesystem::path& realIndex;
            const std::filesystem::path& indexFile;
            const std::filesystem::path& heldEnd;
            bool held = true;
            void operator()() {
                // exchange makes the release happen once, whether called directly or from the
                // destructor.
                if (std::exchange(held, false)) {
                    std::filesystem::rename(realIndex, indexFile);
                    // O_NONBLOCK keeps the test from hanging: with no reader waiting, the open
                    // simply fails and is skipped. Opening the writer end is enough to let a
                    // blocked reader's open return.
                    const int writer = ::open(heldEnd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (writer >= 0) {
                        ::close(writer);
                    }
                }
            }
            ~Release() { (*this)(); }
        } release{realIndex, indexFile, heldEnd};
        ASSERT_TRUE(provider.registerOn(bus()));

        std::vector<QDBusPendingCall> calls;
        for (std::size_t i = 0; i < c.calls; ++i) {
            QDBusMessage message =
                QDBusMessage::createMethodCall(SearchProvider::kBusName, SearchProvider::kObjectPath,
                                               "org.gnome.Shell.SearchProvider2", c.method);
            message.setArguments(c.arguments);
            calls.push_back(client.asyncCall(message, 20000));
        }
        // First waits until at least every call that should be refused has been answered.
        runUntil([&] { return answered(calls) >= c.calls - c.maxWaiting; }, 10000);
        // What waits stays waiting while the reader is held.
        runUntil([] { return false; }, 200);
        const std::size_t waiting = c.calls - answered(calls);
        EXPECT_GE(waiting, c.minWaiting);
        EXPECT_LE(waiting, c.maxWaiting);
        for (const QDBusPendingCall& call : calls) {
            if (call.isFinished()) {
                // Refused calls get a normal reply with no results, not an error or silence.
                ASSERT_EQ(call.reply().type(), QDBusMessage::ReplyMessage)
                    << call.reply().errorMessage().toStdString();
                EXPECT_TRUE(noResults(call.reply()));
            }
        }

        release();
        runUntil([&] { return answered(calls) == c.calls; }, 10000);
        EXPECT_EQ(answered(calls), c.calls);
        for (const QDBusPendingCall& call : calls) {
            EXPECT_EQ(call.reply().type(), QDBusMessage::ReplyMessage);
        }
        // After the release, the provider serves the desktop's next query normally.
        QDBusMessage reply = call("GetInitialResultSet", {QStringList{"swift"}});
        EXPECT_EQ(reply.arguments().value(0).toStringList(), QStringList{"app.quorvane.bookmark.b1"});
        // The real index moves aside again so the next case's FIFO can take its name.
        std::filesystem::rename(indexFile, realIndex);
    }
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
    // The first function maps a bookmark id to its URL, and the second shows a folder;
    // routeSpotlightActivity sends each activity to one of them.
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
    // Both results are activated in turn: the folder reaches shown, and the bookmark's URL reaches
    // the opener.
    for (const QString& identifier : found) {
        reply = call("ActivateResult", {identifier, QStringList{"swift"}, 0u});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    }
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://www.example.com/swift"});
    EXPECT_EQ(shown, std::vector<std::string>{"f1"});

    // A second provider finds the name taken: one error, the first keeps answering.
    LogCapture log;
    SearchProvider second(dir / kSearchIndexFileName, nullptr);
    // The bus name is already owned by the first provider on this bus.
    EXPECT_FALSE(second.registerOn(bus()));
    EXPECT_TRUE(log.contains("name is taken") || log.contains("object path is taken"));
    // proj is a prefix of projects, and the first provider still answers.
    reply = call("GetInitialResultSet", {QStringList{"proj"}});
    EXPECT_EQ(reply.arguments().value(0).toStringList(), QStringList{"app.quorvane.folder.f1"});
}

// Without a session bus the provider only says so, once.
TEST(SearchProviderNoBus, LogsOneErrorAndAnswersNothing) {
    testing::ensureQtApplication();
    LogCapture log;
    SearchProvider provider("/nonexistent/search-index.sqlite", nullptr);
    // A connection made from an unused name is not connected, so registration fails.
    EXPECT_FALSE(provider.registerOn(QDBusConnection(QString("not-connected"))));
    EXPECT_TRUE(log.contains("No session bus"));
    // Called directly, the provider still answers, with nothing.
    EXPECT_TRUE(provider.GetInitialResultSet({"swift"}).isEmpty());
}

}  // namespace
}  // namespace quorvane
