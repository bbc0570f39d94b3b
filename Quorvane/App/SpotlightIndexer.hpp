#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/SearchableIndexing.hpp"
#include "Join/JoinedBookmark.hpp"
#include "Join/JoinedFolder.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Popover/Published.hpp"

namespace quorvane {

inline constexpr const char* kSpotlightSnapshotFileName = "spotlight-indexed-ids.json";

// What one indexing run reads of the popover's model, copied on the main thread.
struct SpotlightInputs {
    bool readFailure = false;
    std::vector<JoinedBookmark> bookmarks;  // allBookmarksFlat
    std::vector<JoinedFolder> folders;      // allFolders, in allFolderIds order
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
// never remove a newer run's items or overwrite its snapshot.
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
    const std::set<std::string>& lastIndexedIds() const { return lastIndexedIds_; }
    bool hasDoneColdStart() const { return hasDoneColdStart_; }
    // Snapshot writes made and skipped (unchanged) so far.
    std::size_t snapshotWrites() const { return snapshotWrites_; }
    std::size_t snapshotWritesSkipped() const { return snapshotWritesSkipped_; }

    // Where the snapshot and the index file live: the container, else the
    // temporary directory.
    static std::filesystem::path spotlightDirectory(const std::optional<std::filesystem::path>& containerURL);

  private:
    struct Run {
        std::vector<SearchableItem> items;
        std::set<std::string> ids;
    };

    void reindex();
    void enqueue(Run run);
    void applyNext();
    void finishApply();
    void fail(const IndexError& error);
    void writeSnapshot(const std::set<std::string>& ids, bool unchanged);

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
    std::set<std::string> lastIndexedIds_;
    bool snapshotMatches_ = false;
    bool hasDoneColdStart_ = false;
    bool applying_ = false;
    std::optional<Run> pending_;
    std::size_t snapshotWrites_ = 0;
    std::size_t snapshotWritesSkipped_ = 0;
    std::shared_ptr<SpotlightIndexer*> self_;
};

}  // namespace quorvane
