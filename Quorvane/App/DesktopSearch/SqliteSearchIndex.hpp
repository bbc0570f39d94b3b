#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/DesktopSearch/SearchableIndexing.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"

struct sqlite3;

namespace quorvane {

inline constexpr const char* kSearchIndexFileName = "search-index.sqlite";

// The desktop search index in an SQLite file: an items table and a full-text
// index over title, keywords and description. The writer connection lives on
// the index's own serial queue; each operation is one transaction, and an
// upsert rewrites only rows whose content changed. Results come in the order
// items were first indexed. The index is rebuilt from the popover's records at
// every launch, so a file that is no sound index of this layout (not a
// database, damaged, truncated, of another layout) is set aside as
// "<name>.unreadable-<UUID>" with its -wal and -shm (one such copy is kept)
// and a fresh one takes its place. A link or anything but a regular file at
// any of the three names is refused and left alone.
class SqliteSearchIndex final : public SearchableIndexing {
  public:
    SqliteSearchIndex(std::filesystem::path file, MainQueue& mainQueue);
    ~SqliteSearchIndex() override;
    SqliteSearchIndex(const SqliteSearchIndex&) = delete;
    SqliteSearchIndex& operator=(const SqliteSearchIndex&) = delete;

    const std::filesystem::path& file() const { return file_; }

    void indexSearchableItems(std::vector<SearchableItem> items, Completion completion) override;
    void deleteSearchableItemsWithIdentifiers(std::vector<std::string> identifiers,
                                              Completion completion) override;
    void deleteSearchableItemsWithDomainIdentifiers(std::vector<std::string> domains,
                                                    Completion completion) override;

    // Rows changed by the writer connection so far (benchmarks).
    long long totalChanges();

  private:
    struct Writer;
    void run(std::function<std::optional<IndexError>(Writer&)> work, Completion completion);

    std::filesystem::path file_;
    MainQueue& mainQueue_;
    std::shared_ptr<Writer> writer_;
    SerialQueue queue_;
};

// A search hit as the desktop shows it.
struct SearchHit {
    std::string identifier;
    std::string title;
    std::optional<std::string> description;
};

// A read-only connection to the index file, for the desktop's search.
class SearchIndexReader {
  public:
    static constexpr std::size_t kMaxResults = 20;
    // Far above what anyone types; a longer query is answered with nothing,
    // unread, so that no peer can keep the reader busy with one.
    static constexpr std::size_t kMaxQueryBytes = 1024;
    static constexpr std::size_t kMaxQueryTerms = 32;

    explicit SearchIndexReader(std::filesystem::path file);
    ~SearchIndexReader();
    SearchIndexReader(const SearchIndexReader&) = delete;
    SearchIndexReader& operator=(const SearchIndexReader&) = delete;

    // Whether a query of these terms is read at all: at most kMaxQueryTerms
    // terms of at most kMaxQueryBytes together.
    static bool acceptsQuery(const std::vector<std::string>& terms);

    // The identifiers matching every term (the last one as a prefix): folders
    // first, then bookmarks, each in index order; at most kMaxResults. None
    // for a query that acceptsQuery refuses.
    std::vector<std::string> search(const std::vector<std::string>& terms, std::string* error = nullptr);
    std::vector<SearchHit> hits(const std::vector<std::string>& identifiers);

    // The full-text query for the tokens of each term: every token a quoted
    // string, so no operator of the query language reaches the parser; the
    // last token of the last term a prefix.
    static std::string matchExpression(const std::vector<std::vector<std::string>>& termTokens);

    // `term` split and folded as the index's tokenizer splits and folds the
    // indexed text ("Foo-Bar" gives "foo", "bar"); empty for pure punctuation.
    std::vector<std::string> tokens(const std::string& term);

  private:
    struct Tokenizer;

    // Opens the file, or opens it afresh when another file took its name.
    bool open();
    void close();
    std::vector<std::string> tokensOf(const std::string& term);

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    // The file the connection reads.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<Tokenizer> tokenizer_;
};

}  // namespace quorvane
