#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "App/DesktopSearch/SearchableIndexing.hpp"
#include "Join/JoinedBookmark.hpp"
#include "Join/JoinedFolder.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Popover/Published.hpp"
#include "Popover/RecordTables.hpp"

namespace quorvane {

inline constexpr const char* kSpotlightSnapshotFileName = "spotlight-indexed-ids.json";

// What one indexing run reads of the popover's model. Taken on the main
// thread, where it costs a few shared references: the records themselves are
// the model's immutable tables, read on the indexer's queue.
struct SpotlightInputs {
    bool readFailure = false;
    BookmarkSelection bookmarks;       // allBookmarksFlat
    FolderTable folderById;            // with allFolderIds, the model's allFolders
    SharedList<SharedText> folderIds;  // allFolderIds

    // Inputs over lists of records, folders in their order.
    static SpotlightInputs of(std::vector<JoinedBookmark> bookmarks, std::vector<JoinedFolder> folders);

    // The folders of folderIds that folderById holds, in that order.
    template <typename Visit>
    void forEachFolder(Visit&& visit) const {
        for (const SharedText& id : folderIds) {
            if (const JoinedFolder* folder = folderById.find(id)) {
                visit(*folder);
            }
        }
    }
};

// Identifiers in byte order, each once, packed in one buffer: a hundred
// thousand of them cost their bytes and an offset each, where a set costs a
// node and a string of its own for each. Each may carry the digest of the item
// indexed under it, so that a run sends the index only what changed.
class SortedIds {
  public:
    // An identifier as a prefix and the rest, which a run takes from the
    // records without copying; and the digest of its item (0: not known).
    struct Entry {
        std::string_view prefix;
        std::string_view rest;
        std::uint64_t digest = 0;
    };

    SortedIds() = default;
    // Identifiers whose items' digests are not known (a snapshot's).
    explicit SortedIds(std::vector<std::string> ids);
    // An identifier given more than once keeps no digest.
    explicit SortedIds(std::vector<Entry> entries);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(bytes_).substr(begin, ends_[index] - begin);
    }
    // The digest of the item indexed under prefix + rest; 0 when it is not
    // known or the identifier is not here.
    std::uint64_t digest(std::string_view prefix, std::string_view rest) const;
    // The identifiers here that `other` lacks, in order.
    std::vector<std::string> missingFrom(const SortedIds& other) const;
    std::set<std::string> toSet() const;
    void countHeldBytes(HeldBytes& into) const;

  private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint64_t> digests_;  // one per identifier, or none at all
};

// The popover's model as the indexer sees it.
class SpotlightSource {
  public:
    virtual ~SpotlightSource() = default;
    // Calls `changed` at once, then after every assignment of the bookmarks,
    // the root folders or the read failure, until the subscriptions end.
    virtual std::vector<Subscription> observe(std::function<void()> changed) = 0;
    virtual SpotlightInputs inputs() const = 0;
};

// Mirrors the popover's bookmarks and folders into the desktop search index.
// Runs are coalesced (one 0.2 s after the last change), built on a queue of
// their own, and applied on the main queue one at a time: of the runs built
// while one applies, only the newest is applied next, so an older run can
// never remove a newer run's items or overwrite its snapshot. What costs time
// with a hundred thousand items (building them, comparing id sets, encoding
// and writing the snapshot) runs on the queue; the main thread only passes
// results along.
class SpotlightIndexer {
  public:
    struct Dependencies {
        SpotlightSource& source;
        std::unique_ptr<SearchableIndexing> index;
        std::optional<std::filesystem::path> snapshotURL;
        // The container, where the snapshot goes when no URL is given.
        std::optional<std::filesystem::path> containerURL;
        MainQueue& mainQueue;
        MainQueue& queue;  // where items are built
        std::chrono::nanoseconds delay = std::chrono::milliseconds(200);
    };

    explicit SpotlightIndexer(Dependencies dependencies);
    ~SpotlightIndexer();
    SpotlightIndexer(const SpotlightIndexer&) = delete;
    SpotlightIndexer& operator=(const SpotlightIndexer&) = delete;

    void start();
    void scheduleReindex();
    // Ends the subscription (termination).
    void clearSubscriptions() { cancellables_.clear(); }

    const std::filesystem::path& snapshotURL() const { return snapshotURL_; }
    std::set<std::string> lastIndexedIds() const { return lastIndexedIds_->toSet(); }
    bool hasDoneColdStart() const { return hasDoneColdStart_; }
    // Snapshot writes made and skipped (unchanged) so far.
    std::size_t snapshotWrites() const { return snapshotWrites_; }
    std::size_t snapshotWritesSkipped() const { return snapshotWritesSkipped_; }
    // Adds what the indexer keeps between runs (the ids last indexed, a run
    // waiting to be applied), for the memory report.
    void countKeptBytes(HeldBytes& into) const;

    // Where the snapshot and the index file live: the container, else a
    // private directory of the user's (privateRuntimeDirectory); nothing
    // when neither can be used.
    static std::optional<std::filesystem::path> spotlightDirectory(
        const std::optional<std::filesystem::path>& containerURL);

  private:
    using IdSet = std::shared_ptr<const SortedIds>;
    struct Run {
        // The items that differ from `base` (all of them without one).
        std::vector<SearchableItem> items;
        IdSet ids;
        IdSet base;
    };

    void reindex();
    void enqueue(std::shared_ptr<Run> run);
    void applyNext();
    void removeStale(const std::shared_ptr<Run>& run);
    void commit(const std::shared_ptr<Run>& run, bool unchanged);
    void finishApply();
    void fail(const IndexError& error);

    Logger logger_;
    SpotlightSource& source_;
    std::unique_ptr<SearchableIndexing> index_;
    std::filesystem::path snapshotURL_;
    MainQueue& mainQueue_;
    MainQueue& queue_;
    std::chrono::nanoseconds delay_;
    std::vector<Subscription> cancellables_;
    // Shared with the queued work items, which may outlive the indexer.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Shared with the work on the queue, which compares and writes it there.
    IdSet lastIndexedIds_ = std::make_shared<const SortedIds>();
    // Whether the index holds exactly the items whose digests lastIndexedIds_
    // carries: not after a failed operation, which may have applied a part.
    bool indexMatchesDigests_ = false;
    bool snapshotMatches_ = false;
    bool hasDoneColdStart_ = false;
    bool applying_ = false;
    std::shared_ptr<Run> pending_;
    std::size_t snapshotWrites_ = 0;
    std::size_t snapshotWritesSkipped_ = 0;
    std::shared_ptr<SpotlightIndexer*> self_;
};

}  // namespace quorvane
