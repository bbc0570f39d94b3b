#include "App/DesktopSearch/SqliteSearchIndex.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "App/DesktopSearch/SpotlightItems.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/Log.hpp"
#include "Platform/SetAside.hpp"

namespace quorvane {

namespace {

// Folders and bookmarks have a full-text table each, so a search reads each
// in row order (the order items were first indexed) and stops at the limit
// instead of sorting every match of a short prefix. Prefixes of one, two and
// four characters have indexes of their own: without one, a prefix query reads
// the whole list of every matching word before it can stop, which costs most
// for the shortest prefixes. Every further prefix index slows the first
// filling more than it speeds a query up. Results come in row order, never
// ranked, so the tables keep no per-row token counts (columnsize=0), and
// keep which columns hold a token but not where (detail=column), which makes
// the first filling about a sixth faster. A query therefore matches tokens,
// never phrases: the reader splits each term with the index's own tokenizer.
constexpr int kSchemaVersion = 6;
constexpr std::chrono::milliseconds kCheckpointDelay{100};

// The tables of an older layout; the index is rebuilt from the popover's
// records, so an older file is simply replaced.
constexpr const char* kDropSchema = R"sql(
DROP TABLE IF EXISTS folder_text;
DROP TABLE IF EXISTS bookmark_text;
DROP TABLE IF EXISTS items;
DROP INDEX IF EXISTS items_domain;
)sql";

constexpr const char* kInsertTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS folder_inserted AFTER INSERT ON items WHEN new.domain = 'app.quorvane.folders' BEGIN
    INSERT INTO folder_text(rowid, title, keywords, description)
        VALUES (new.id, new.title, new.keywords, new.description);
END;
CREATE TRIGGER IF NOT EXISTS bookmark_inserted AFTER INSERT ON items WHEN new.domain != 'app.quorvane.folders' BEGIN
    INSERT INTO bookmark_text(rowid, title, keywords, description)
        VALUES (new.id, new.title, new.keywords, new.description);
END;
)sql";

constexpr const char* kDeleteTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS folder_deleted AFTER DELETE ON items WHEN old.domain = 'app.quorvane.folders' BEGIN
    INSERT INTO folder_text(folder_text, rowid, title, keywords, description)
        VALUES ('delete', old.id, old.title, old.keywords, old.description);
END;
CREATE TRIGGER IF NOT EXISTS bookmark_deleted AFTER DELETE ON items WHEN old.domain != 'app.quorvane.folders' BEGIN
    INSERT INTO bookmark_text(bookmark_text, rowid, title, keywords, description)
        VALUES ('delete', old.id, old.title, old.keywords, old.description);
END;
)sql";

// Emptying the index row by row costs a full-text update per row; without
// the triggers the table is truncated and each full-text table cleared at once.
constexpr const char* kClearAll = R"sql(
DROP TRIGGER IF EXISTS folder_deleted;
DROP TRIGGER IF EXISTS bookmark_deleted;
DELETE FROM items;
INSERT INTO folder_text(folder_text) VALUES ('delete-all');
INSERT INTO bookmark_text(bookmark_text) VALUES ('delete-all');
)sql";

// Filling an empty index row by row through the triggers costs about twice
// what filling each full-text table from the filled items table at once costs.
constexpr const char* kDropInsertTriggers = R"sql(
DROP TRIGGER IF EXISTS folder_inserted;
DROP TRIGGER IF EXISTS bookmark_inserted;
)sql";
constexpr const char* kIndexAllText = R"sql(
INSERT INTO folder_text(rowid, title, keywords, description)
    SELECT id, title, keywords, description FROM items WHERE domain = 'app.quorvane.folders' ORDER BY id;
INSERT INTO bookmark_text(rowid, title, keywords, description)
    SELECT id, title, keywords, description FROM items WHERE domain != 'app.quorvane.folders' ORDER BY id;
)sql";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
    id INTEGER PRIMARY KEY,
    identifier TEXT NOT NULL UNIQUE,
    domain TEXT NOT NULL,
    contentType TEXT NOT NULL,
    title TEXT NOT NULL,
    contentURL TEXT,
    description TEXT NOT NULL,
    keywords TEXT NOT NULL,
    digest INTEGER NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS folder_text USING fts5(
    title, keywords, description, content='items', content_rowid='id',
    tokenize='unicode61 remove_diacritics 2', prefix='1 2 4', columnsize=0, detail=column);
CREATE VIRTUAL TABLE IF NOT EXISTS bookmark_text USING fts5(
    title, keywords, description, content='items', content_rowid='id',
    tokenize='unicode61 remove_diacritics 2', prefix='1 2 4', columnsize=0, detail=column);
CREATE TRIGGER IF NOT EXISTS folder_updated AFTER UPDATE OF domain, title, keywords, description ON items BEGIN
    INSERT INTO folder_text(folder_text, rowid, title, keywords, description)
        SELECT 'delete', old.id, old.title, old.keywords, old.description WHERE old.domain = 'app.quorvane.folders';
    INSERT INTO bookmark_text(bookmark_text, rowid, title, keywords, description)
        SELECT 'delete', old.id, old.title, old.keywords, old.description WHERE old.domain != 'app.quorvane.folders';
    INSERT INTO folder_text(rowid, title, keywords, description)
        SELECT new.id, new.title, new.keywords, new.description WHERE new.domain = 'app.quorvane.folders';
    INSERT INTO bookmark_text(rowid, title, keywords, description)
        SELECT new.id, new.title, new.keywords, new.description WHERE new.domain != 'app.quorvane.folders';
END;
)sql";

constexpr const char* kUpsert = R"sql(
INSERT INTO items(identifier, domain, contentType, title, contentURL, description, keywords, digest)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(identifier) DO UPDATE SET
    domain = excluded.domain, contentType = excluded.contentType, title = excluded.title,
    contentURL = excluded.contentURL, description = excluded.description, keywords = excluded.keywords,
    digest = excluded.digest
WHERE items.digest != excluded.digest
)sql";

IndexError sqliteError(sqlite3* db, int fallback = SQLITE_ERROR) {
    return IndexError{"SQLite", db != nullptr ? static_cast<long>(sqlite3_extended_errcode(db)) : fallback};
}

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    return Statement(statement, &sqlite3_finalize);
}

// A column's text; empty for NULL, which a file of another layout may hold.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Deletes the rows that `sql` matches for each key.
bool deleteEach(sqlite3* db, const char* sql, const std::vector<std::string>& keys) {
    Statement remove = prepare(db, sql);
    if (!remove) {
        return false;
    }
    for (const std::string& key : keys) {
        bindText(remove.get(), 1, key);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) {
            return false;
        }
        sqlite3_reset(remove.get());
    }
    return true;
}

std::string joinedKeywords(const std::vector<std::string>& keywords) {
    std::string joined;
    for (const std::string& keyword : keywords) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += keyword;
    }
    return joined;
}

constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm"};

constexpr const char* kFolderText = "folder_text";
constexpr const char* kBookmarkText = "bookmark_text";
constexpr const char* kDeleteByIdentifier = "DELETE FROM items WHERE identifier = ?1";
constexpr const char* kDeleteByDomain = "DELETE FROM items WHERE domain = ?1";
constexpr const char* kHit = "SELECT title, description FROM items WHERE identifier = ?1";

// The identifiers of the first matches in one full-text table, in index order.
std::string searchStatement(const char* table) {
    return std::string("SELECT items.identifier FROM items WHERE items.id IN (SELECT rowid FROM ") + table +
           " WHERE " + table + " MATCH ?1 ORDER BY rowid LIMIT ?2) ORDER BY items.id";
}

// Every statement the index and its readers run, by script.
std::vector<std::string> indexStatements() {
    return {kUpsert,
            kIndexAllText,
            kClearAll,
            kDeleteByIdentifier,
            kDeleteByDomain,
            searchStatement(kFolderText),
            searchStatement(kBookmarkText),
            kHit};
}

// Compiles each statement of `script` without running it: SQLITE_OK when
// every one fits the tables the connection holds.
int compileEach(sqlite3* db, const std::string& script) {
    const char* next = script.c_str();
    while (*next != '\0') {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        int status = sqlite3_prepare_v2(db, next, -1, &statement, &tail);
        sqlite3_finalize(statement);
        if (status != SQLITE_OK) {
            return status;
        }
        next = tail;
    }
    return SQLITE_OK;
}

// The first of the index's files (the database, its -wal, its -shm) that
// exists as something other than a regular file.
std::optional<std::string> plantedEntry(const std::filesystem::path& file) {
    for (const char* suffix : {"", kCompanionSuffixes[0], kCompanionSuffixes[1]}) {
        const std::string path = file.string() + suffix;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return file.filename().string() + suffix +
                   (S_ISLNK(info.st_mode) ? " is a link" : " is not a file");
        }
    }
    return std::nullopt;
}

// Whether SQLite's status says the file's content is no index of ours (not
// a database, damaged, or of a layout that cannot be replaced in place), as
// opposed to a file that cannot be reached right now (locked, unreadable, a
// full disk), which is left as it is.
bool isDamage(int status) {
    switch (status & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_ERROR:
        case SQLITE_SCHEMA:
        case SQLITE_FORMAT:
            return true;
        default:
            return false;
    }
}

bool removeIndexFiles(const std::filesystem::path& file) {
    bool removed = true;
    for (const char* suffix : {kCompanionSuffixes[0], kCompanionSuffixes[1], ""}) {
        if (::unlink((file.string() + suffix).c_str()) != 0 && errno != ENOENT) {
            removed = false;
        }
    }
    return removed;
}

}  // namespace

struct SqliteSearchIndex::Writer {
    sqlite3* db = nullptr;
    std::optional<IndexError> openError;
    // Operations run so far; touched only on the index's queue.
    std::uint64_t operations = 0;

    ~Writer() { close(); }

    // SQLite's status and its own message for the call that failed.
    struct Failure {
        int status = SQLITE_ERROR;
        std::string message;
    };

    // A failure of the call that just ran on `db`, read before anything else
    // runs on it (a ROLLBACK would replace the message with its own).
    Failure failure(int status) const {
        return Failure{status, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status)};
    }

    void close() {
        if (db != nullptr) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }

    // Creates the tables, replacing those of an older layout.
    std::optional<Failure> migrate() {
        int version = 0;
        if (Statement query = prepare(db, "PRAGMA user_version");
            query && sqlite3_step(query.get()) == SQLITE_ROW) {
            version = sqlite3_column_int(query.get(), 0);
        }
        const std::string script = std::string("BEGIN IMMEDIATE;") +
                                   (version != kSchemaVersion ? kDropSchema : "") + kSchema +
                                   kInsertTriggers + kDeleteTriggers +
                                   "PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT;";
        if (int status = sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr); status != SQLITE_OK) {
            Failure failed = failure(status);
            if (sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            return failed;
        }
        return std::nullopt;
    }

    // Whether the file's pages pass SQLite's quick check: a tenth of a second
    // for a hundred thousand items, on this queue while the popover loads.
    std::optional<Failure> checkPages() {
        Statement quick = prepare(db, "PRAGMA quick_check(1)");
        if (!quick) {
            return failure(sqlite3_extended_errcode(db));
        }
        if (int status = sqlite3_step(quick.get()); status != SQLITE_ROW) {
            return failure(status);
        }
        const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(quick.get(), 0));
        if (verdict == nullptr || std::string_view(verdict) != "ok") {
            return Failure{SQLITE_CORRUPT, verdict != nullptr ? verdict : "no verdict"};
        }
        return std::nullopt;
    }

    // Whether every statement of the index and of its readers compiles
    // against the tables the file holds.
    std::optional<Failure> checkLayout() {
        for (const std::string& script : indexStatements()) {
            if (int status = compileEach(db, script); status != SQLITE_OK) {
                return failure(status);
            }
        }
        return std::nullopt;
    }

    // Opens the file and makes it an index of this layout.
    std::optional<Failure> open(const std::filesystem::path& file) {
        close();
        // Made private before SQLite sees it; its -wal and -shm files take this mode.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        const bool created = fd >= 0;
        if (!created && errno == EEXIST) {
            fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) {
            return Failure{SQLITE_CANTOPEN, std::strerror(errno)};
        }
        ::fchmod(fd, 0600);
        ::close(fd);
        if (created) {
            // A log left without its database would be replayed into the new one.
            for (const char* suffix : kCompanionSuffixes) {
                ::unlink((file.string() + suffix).c_str());
            }
        }
        int status = sqlite3_open_v2(
            file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (status != SQLITE_OK) {
            Failure failed = failure(status);
            close();
            return failed;
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 2000);
        status = sqlite3_exec(db,
                              "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768; "
                              "PRAGMA wal_autocheckpoint=0; "
                              // A full run writes tens of megabytes through the log: it
                              // shrinks back once they are in the file.
                              "PRAGMA journal_size_limit=4194304;",
                              nullptr, nullptr, nullptr);
        std::optional<Failure> failed;
        if (status != SQLITE_OK) {
            failed = failure(status);
        } else if (!(failed = checkPages()) && !(failed = migrate())) {
            failed = checkLayout();
        }
        if (failed) {
            // Closing would copy the log into the damaged file and delete it:
            // both are kept as they are, to be set aside together.
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            close();
        }
        return failed;
    }

    bool isEmpty() {
        Statement query = prepare(db, "SELECT NOT EXISTS (SELECT 1 FROM items)");
        return query && sqlite3_step(query.get()) == SQLITE_ROW && sqlite3_column_int(query.get(), 0) != 0;
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // One operation's statements inside one transaction.
    std::optional<IndexError> transaction(const std::function<bool()>& body) {
        if (openError) {
            return openError;
        }
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return sqliteError(db);
        }
        if (!body()) {
            IndexError error = sqliteError(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return error;
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            IndexError error = sqliteError(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return error;
        }
        return std::nullopt;
    }
};

SqliteSearchIndex::SqliteSearchIndex(std::filesystem::path file, MainQueue& mainQueue)
    : file_(std::move(file)),
      mainQueue_(mainQueue),
      writer_(std::make_shared<Writer>()),
      queue_("app.quorvane.SearchIndex") {
    queue_.async([writer = writer_, file = file_] {
        lowerCurrentThreadPriority();
        const Logger logger("SpotlightIndexer");
        // A link planted at one of the files would send the index, or the
        // move aside, elsewhere.
        if (std::optional<std::string> planted = plantedEntry(file)) {
            writer->openError = IndexError{"SQLite", SQLITE_CANTOPEN};
            logger.error("The search index cannot be opened: {}", *planted);
            return;
        }
        std::optional<Writer::Failure> failed = writer->open(file);
        if (failed && isDamage(failed->status)) {
            // The index holds only what the next run writes again: a damaged
            // one gives way to a fresh one, kept for a person to look at.
            std::string why;
            if (std::optional<std::string> aside =
                    setAsideUnreadable(file, &why, {kCompanionSuffixes[0], kCompanionSuffixes[1]}, true)) {
                logger.error("The search index is unusable ({}): set aside as {}, building a fresh one",
                             failed->message, *aside);
                failed = writer->open(file);
            } else if (removeIndexFiles(file)) {
                logger.error(
                    "The search index is unusable ({}) and cannot be set aside ({}): building a "
                    "fresh one",
                    failed->message, why);
                failed = writer->open(file);
            } else {
                logger.error(
                    "The search index is unusable ({}) and can be neither set aside ({}) nor removed",
                    failed->message, why);
                writer->openError = IndexError{"SQLite", failed->status};
                return;
            }
        }
        if (failed) {
            writer->openError = IndexError{"SQLite", failed->status};
            logger.error("The search index cannot be opened: {}", failed->message);
        }
    });
}

SqliteSearchIndex::~SqliteSearchIndex() = default;

void SqliteSearchIndex::run(std::function<std::optional<IndexError>(Writer&)> work, Completion completion) {
    queue_.async([this, writer = writer_, work = std::move(work), completion = std::move(completion),
                  &main = mainQueue_] {
        std::optional<IndexError> error = work(*writer);
        main.post([completion, error] { completion(error); });
        // Copying the log into the file waits until no operation follows
        // for a moment: a run's operations come one after the other, and
        // their caller need not wait for it. So does handing back the page
        // cache, which fills to its bound during a run and would otherwise
        // stay for as long as the application runs, between runs that come
        // seldom and read the pages from the file again quickly.
        const std::uint64_t operation = ++writer->operations;
        queue_.asyncAfter(kCheckpointDelay, [writer, operation] {
            if (writer->operations == operation && writer->db != nullptr) {
                sqlite3_wal_checkpoint_v2(writer->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                sqlite3_db_release_memory(writer->db);
                returnFreedMemorySoon();
            }
        });
    });
}

void SqliteSearchIndex::indexSearchableItems(std::vector<SearchableItem> items, Completion completion) {
    run(
        [items = std::move(items)](Writer& writer) {
            return writer.transaction([&] {
                // An empty index (a first run, or one after the wipe) is
                // filled without the triggers, then its text indexed at once.
                const bool bulk = writer.isEmpty();
                if (bulk && !writer.exec(kDropInsertTriggers)) {
                    return false;
                }
                Statement upsert = prepare(writer.db, kUpsert);
                if (!upsert) {
                    return false;
                }
                for (const SearchableItem& item : items) {
                    sqlite3_stmt* s = upsert.get();
                    std::string keywords = joinedKeywords(item.keywords);
                    bindText(s, 1, item.uniqueIdentifier);
                    bindText(s, 2, item.domainIdentifier);
                    bindText(s, 3, item.contentType);
                    bindText(s, 4, item.title);
                    if (item.contentURL) {
                        bindText(s, 5, *item.contentURL);
                    } else {
                        sqlite3_bind_null(s, 5);
                    }
                    bindText(s, 6, item.contentDescription.value_or(""));
                    bindText(s, 7, keywords);
                    sqlite3_bind_int64(s, 8, static_cast<std::int64_t>(itemDigest(item)));
                    if (sqlite3_step(s) != SQLITE_DONE) {
                        return false;
                    }
                    sqlite3_reset(s);
                }
                return !bulk || (writer.exec(kIndexAllText) && writer.exec(kInsertTriggers));
            });
        },
        std::move(completion));
}

void SqliteSearchIndex::deleteSearchableItemsWithIdentifiers(std::vector<std::string> identifiers,
                                                             Completion completion) {
    run(
        [identifiers = std::move(identifiers)](Writer& writer) {
            return writer.transaction(
                [&] { return deleteEach(writer.db, kDeleteByIdentifier, identifiers); });
        },
        std::move(completion));
}

void SqliteSearchIndex::deleteSearchableItemsWithDomainIdentifiers(std::vector<std::string> domains,
                                                                   Completion completion) {
    run(
        [domains = std::move(domains)](Writer& writer) {
            return writer.transaction([&] {
                // Whether every item is in one of the domains: then the index is emptied at once.
                std::string others = "SELECT NOT EXISTS (SELECT 1 FROM items WHERE domain NOT IN (";
                for (std::size_t i = 0; i < domains.size(); ++i) {
                    others += i == 0 ? "?" : ", ?";
                }
                others += "))";
                Statement everything = prepare(writer.db, others.c_str());
                if (!everything) {
                    return false;
                }
                for (std::size_t i = 0; i < domains.size(); ++i) {
                    bindText(everything.get(), static_cast<int>(i + 1), domains[i]);
                }
                if (sqlite3_step(everything.get()) != SQLITE_ROW) {
                    return false;
                }
                if (sqlite3_column_int(everything.get(), 0) != 0) {
                    everything.reset();
                    return writer.exec(kClearAll) && writer.exec(kDeleteTriggers);
                }
                everything.reset();
                return deleteEach(writer.db, kDeleteByDomain, domains);
            });
        },
        std::move(completion));
}

long long SqliteSearchIndex::totalChanges() {
    return queue_.sync([writer = writer_]() -> long long {
        return writer->db != nullptr ? sqlite3_total_changes64(writer->db) : 0;
    });
}

SearchIndexReader::SearchIndexReader(std::filesystem::path file) : file_(std::move(file)) {}

SearchIndexReader::~SearchIndexReader() {
    close();
}

void SearchIndexReader::close() {
    tokenizer_.reset();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool SearchIndexReader::open() {
    struct stat before {};
    const bool present = ::stat(file_.c_str(), &before) == 0;
    if (db_ != nullptr) {
        if (present && before.st_dev == device_ && before.st_ino == inode_) {
            return true;
        }
        // The writer replaced the file (a damaged one went aside): read the new one.
        close();
    }
    if (!present) {
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    // The connection reads the file that stood at the name before and after it
    // opened; a file replaced meanwhile is left to the next query.
    struct stat after {};
    if (::stat(file_.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, 500);
    db_ = db;
    device_ = after.st_dev;
    inode_ = after.st_ino;
    return true;
}

bool SearchIndexReader::acceptsQuery(const std::vector<std::string>& terms) {
    if (terms.size() > kMaxQueryTerms) {
        return false;
    }
    std::size_t bytes = 0;
    for (const std::string& term : terms) {
        bytes += term.size();
    }
    return bytes <= kMaxQueryBytes;
}

// The unicode61 tokenizer with the index's own arguments, over the reader's
// connection: a query term is split and folded exactly as indexed text was.
struct SearchIndexReader::Tokenizer {
    fts5_tokenizer methods{};
    Fts5Tokenizer* instance = nullptr;

    Tokenizer() = default;
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;
    ~Tokenizer() {
        if (instance != nullptr) {
            methods.xDelete(instance);
        }
    }

    static std::unique_ptr<Tokenizer> make(sqlite3* db) {
        fts5_api* api = nullptr;
        if (Statement query = prepare(db, "SELECT fts5(?1)")) {
            sqlite3_bind_pointer(query.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
            sqlite3_step(query.get());
        }
        if (api == nullptr || api->iVersion < 2) {
            return nullptr;
        }
        auto tokenizer = std::make_unique<Tokenizer>();
        void* context = nullptr;
        if (api->xFindTokenizer(api, "unicode61", &context, &tokenizer->methods) != SQLITE_OK) {
            return nullptr;
        }
        const char* arguments[] = {"remove_diacritics", "2"};
        if (tokenizer->methods.xCreate(context, arguments, 2, &tokenizer->instance) != SQLITE_OK) {
            tokenizer->instance = nullptr;
            return nullptr;
        }
        return tokenizer;
    }
};

std::vector<std::string> SearchIndexReader::tokens(const std::string& term) {
    return open() ? tokensOf(term) : std::vector<std::string>{};
}

std::vector<std::string> SearchIndexReader::tokensOf(const std::string& term) {
    std::vector<std::string> found;
    if (!tokenizer_) {
        tokenizer_ = Tokenizer::make(db_);
        if (!tokenizer_) {
            return found;
        }
    }
    auto collect = [](void* context, int, const char* token, int length, int, int) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(token,
                                                                      static_cast<std::size_t>(length));
        return SQLITE_OK;
    };
    tokenizer_->methods.xTokenize(tokenizer_->instance, &found, FTS5_TOKENIZE_QUERY, term.data(),
                                  static_cast<int>(term.size()), collect);
    return found;
}

std::string SearchIndexReader::matchExpression(const std::vector<std::vector<std::string>>& termTokens) {
    std::string expression;
    std::size_t lastTerm = termTokens.size();
    while (lastTerm > 0 && termTokens[lastTerm - 1].empty()) {
        --lastTerm;
    }
    for (std::size_t i = 0; i < lastTerm; ++i) {
        for (std::size_t j = 0; j < termTokens[i].size(); ++j) {
            if (!expression.empty()) {
                expression += ' ';
            }
            expression += '"';
            for (char c : termTokens[i][j]) {
                expression += c;
                if (c == '"') {
                    expression += '"';
                }
            }
            expression += '"';
            // The term typed last may be unfinished, and so its last token.
            if (i + 1 == lastTerm && j + 1 == termTokens[i].size()) {
                expression += '*';
            }
        }
    }
    return expression;
}

std::vector<std::string> SearchIndexReader::search(const std::vector<std::string>& terms,
                                                   std::string* error) {
    std::vector<std::string> identifiers;
    if (!acceptsQuery(terms) || !open()) {
        return identifiers;
    }
    std::vector<std::vector<std::string>> termTokens;
    for (const std::string& term : terms) {
        termTokens.push_back(tokensOf(term));
    }
    const std::string expression = matchExpression(termTokens);
    if (expression.empty()) {
        return identifiers;
    }
    // Folders first, then bookmarks, each in the order they were indexed.
    for (const char* table : {kFolderText, kBookmarkText}) {
        std::size_t wanted = kMaxResults - identifiers.size();
        if (wanted == 0) {
            break;
        }
        Statement query = prepare(db_, searchStatement(table).c_str());
        int status = SQLITE_OK;
        if (query) {
            bindText(query.get(), 1, expression);
            sqlite3_bind_int64(query.get(), 2, static_cast<sqlite3_int64>(wanted));
            while ((status = sqlite3_step(query.get())) == SQLITE_ROW) {
                identifiers.push_back(columnText(query.get(), 0));
            }
        }
        if (!query || status != SQLITE_DONE) {
            if (error != nullptr) {
                *error = sqlite3_errmsg(db_);
            }
            // The next query opens the file afresh, which may have been
            // replaced by a sound one meanwhile.
            query.reset();
            close();
            return identifiers;
        }
    }
    return identifiers;
}

std::vector<SearchHit> SearchIndexReader::hits(const std::vector<std::string>& identifiers) {
    std::vector<SearchHit> hits;
    if (!open()) {
        return hits;
    }
    Statement query = prepare(db_, kHit);
    if (!query) {
        close();
        return hits;
    }
    for (const std::string& identifier : identifiers) {
        bindText(query.get(), 1, identifier);
        if (sqlite3_step(query.get()) == SQLITE_ROW) {
            SearchHit hit{identifier, columnText(query.get(), 0), {}};
            if (std::string description = columnText(query.get(), 1); !description.empty()) {
                hit.description = std::move(description);
            }
            hits.push_back(std::move(hit));
        }
        sqlite3_reset(query.get());
    }
    return hits;
}

}  // namespace quorvane
