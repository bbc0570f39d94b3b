#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/FileSignature.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/StoreExecutor.hpp"
#include "SafariPlist/BookmarkBridgeError.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Sync/PackedForest.hpp"
#include "Sync/ReadLoopLog.hpp"
#include "Sync/WriteJournal.hpp"

namespace quorvane {

inline constexpr const char* kBookmarksCacheFile = "bookmarks-cache.json";

// The application's bridge between Safari's bookmarks file and the shared
// container. While it runs it reads the file every 0.5 s, publishes the tree
// as "bookmarks-cache.json", posts "app.quorvane.cache-updated" when the cache
// changed, and appends the differences to the change-event log.
//
// Every operation on the bookmarks file runs on the store executor; the read
// passes run on a background queue and block for it. The state queue is the
// engine's only lock and its blocks never wait for anything else.
class BookmarkSyncEngine : public std::enable_shared_from_this<BookmarkSyncEngine> {
  public:
    using Forest = std::vector<BookmarkNode>;
    using Task = std::function<void()>;

    // How long stop() waits at most for the work in flight to end. A pass
    // ends after the step under way (a fraction of a second at 100k
    // bookmarks), so only a file operation that hangs meets this limit: it is
    // the time a pass already waits for one operation on the store.
    static constexpr std::chrono::milliseconds kStopWait{10000};

    // What the engine runs on besides its two collaborators.
    struct Environment {
        // Carries the read timer.
        MainQueue& mainQueue;
        // Where "app.quorvane.cache-updated" is posted.
        NotificationCenter& notificationCenter;
        StoreExecutor& storeExecutor;
        Clock& clock;
        // Runs a read pass off the main queue. Empty: the process's pass queue.
        std::function<void(Task)> dispatchPass;
        // How long a pass waits for the store executor.
        double storeTimeout = 10;
        // Where "app.quorvane.write-request" is listened for. Null: a registry
        // of the engine's own over `notificationCenter`.
        NotificationToken* registry = nullptr;
        // Runs a write-request pass off the main queue. Empty: the process's
        // write-request queue.
        std::function<void(Task)> dispatchWritePass = {};
        // How long stop() waits at most for the work in flight.
        std::chrono::milliseconds stopWait = kStopWait;

        // The process's notify center, store executor, clock and pass queue.
        static Environment standard(MainQueue& mainQueue);
    };

    struct EchoEntry {
        std::string uuid;
        Clock::WallTime insertedAt;
    };

    // The process's engine, created on the first call over the user's
    // bookmarks file and shared container; its timer runs on the main queue
    // given to that first call.
    static std::shared_ptr<BookmarkSyncEngine> shared(MainQueue& mainQueue);

    // An engine over the given collaborators. Starts nothing.
    static std::shared_ptr<BookmarkSyncEngine> create(std::shared_ptr<PlistBridge> plistReader,
                                                      AppGroupManager& appGroup, Environment environment);

    ~BookmarkSyncEngine();
    BookmarkSyncEngine(const BookmarkSyncEngine&) = delete;
    BookmarkSyncEngine& operator=(const BookmarkSyncEngine&) = delete;

    const std::shared_ptr<PlistBridge>& plistReader() const { return plistReader_; }
    AppGroupManager& appGroup() const { return appGroup_; }

    // Begins reading (and listening); called once, at launch, on the main queue.
    void start();
    // Ends reading and listening. No pass begins from then on, and stop()
    // returns once the work in flight has ended (for at most the stop wait):
    // a read pass ends after its read or runs to its end once it has begun to
    // write, a write-request pass ends after the request it carries out, and
    // an operation a pass gave up waiting for leaves the store executor.
    // Nothing of the engine's then runs while the process takes itself down.
    void stop();
    // Asks for one read pass. Dropped while a pass is scheduled or running,
    // and while the engine is stopped.
    void tick();

    // Whether an empty read may replace what was seen before: not after a
    // tree was seen in this run, nor over a usable granted cache of an earlier one.
    bool shouldAcceptEmptyTree();
    // Writes a cache that carries only a status and posts the notification.
    void writePermissionStatus(std::string_view status);

    // Runs `op` on the store executor and blocks the calling thread until it
    // ends or `seconds` pass; the time-out throws
    // BookmarkBridgeError.scriptFailed("Operation timed out after Ns") while
    // `op` still runs to its end. Never call it from the store executor.
    template <typename F>
    auto runOnMainThreadWithTimeout(double seconds, F op) -> std::invoke_result_t<F> {
        return runOnMainThreadWithTimeout(seconds, std::move(op), [](const auto&...) {});
    }
    // As above; `commit` gets the value on the store executor, in the same
    // task as `op` and only when the value reaches the caller.
    template <typename F, typename C>
    auto runOnMainThreadWithTimeout(double seconds, F op, C commit) -> std::invoke_result_t<F> {
        // Counted as work in flight until it has run (or is dropped unrun),
        // also when the caller stops waiting for it.
        auto counted = [inFlight = beginStoreOperation(), op = std::move(op)]() mutable {
            const auto running = std::move(inFlight);
            return op();
        };
        try {
            return storeExecutor_.runWithTimeout(seconds, std::move(counted), std::move(commit));
        } catch (const OperationTimeoutError& timeout) {
            throw BookmarkBridgeError::scriptFailed(timeout.what());
        }
    }

    // The decimal digits of a 32-bit hash over the text's Unicode scalars:
    // h = 5381, then h = (h * 33 mod 2^32) xor s for each scalar s. Text that
    // is not UTF-8 counts as empty.
    static std::string fingerprint(std::string_view text);

    // The forest as compact JSON with every object's keys sorted: the input of
    // the fingerprint and the "tree" of the cache file. Throws
    // std::invalid_argument for a text that is not UTF-8 or a number JSON
    // cannot hold.
    static std::string encodeForest(const Forest& forest);

    // ---- The echo list: ids the application's own writes touched, so that
    // the change events leave them out. Each operation is one state-queue
    // block; called inside one, it joins it.
    std::set<std::string> echoIds();
    void addEchoEntry(const std::string& id);
    // Adds the "id" of each object whose "id" is a non-empty string.
    void addEchoEntries(const json::array& items);
    // Drops entries recorded more than 60 s ago.
    void pruneEchoEntries();
    // Drops every entry whose id is in `ids`, duplicates included.
    void removeEchoEntries(const std::set<std::string>& ids);
    std::vector<EchoEntry> echoEntries();

    // ---- Write requests (BookmarkSyncEngineWrites.cpp): the requests the
    // extension queues in "write-queue.json", carried out one at a time.

    // The callback of "app.quorvane.write-request": schedules one pass.
    void handleWriteRequestNotification();
    // One write-request pass: carries out every pending request in file order,
    // then rewrites the queue once and asks for a read pass. Passes never
    // overlap; a request is carried out at most once, also when the rewrite
    // fails (its result is then kept for the next rewrite).
    void processWriteRequests();
    // Carries out one action with the store; runs on the store executor.
    // Parameter failures throw BookmarkBridgeError.scriptFailed before the
    // store is called; store errors come through unchanged.
    json::object executeAction(const std::string& action, const json::object& params);
    // The result object of an action whose store operation returned `nodes`
    // (one node, the batch's nodes, or none for removals).
    static json::object actionResult(const std::string& action, const std::vector<BookmarkNode>& nodes);
    // The queue's new root: processed requests leave, results are merged and
    // aged out after 30 s, pending requests older than 60 s expire.
    static json::object compactWriteQueue(const json::object& root, const std::set<std::string>& processedIds,
                                          const std::vector<json::object>& newEntries, std::int64_t passTime);
    static BookmarkCreateEntry parseCreateItem(const json::object& item);
    static BookmarkMoveEntry parseMoveItem(const json::object& item);
    // The ids a completed action touched, recorded as echo entries.
    void recordEchoIds(const std::string& action, const json::object& params, const json::object& result);
    // Results of requests carried out whose rewrite has not succeeded yet.
    std::size_t unstoredResultCount();

    // State, for the application shell and tests.
    bool isRunning();
    bool isReadLoopActive();
    std::optional<std::string> lastFingerprint();
    std::shared_ptr<const Forest> previousTree();
    // Adds what the engine keeps between passes (the last tree, the last
    // read, the echo list, results not yet stored), for the memory report.
    void countKeptBytes(HeldBytes& into);

  private:
    struct PassKey {};
    struct ReadTimer;
    // The passes and store operations in flight, which stop() waits for.
    struct WorkInFlight;
    // A pass's place among the work in flight, from its beginning to its
    // end; a pass that would begin after stop() has none and does nothing.
    class PassInFlight {
      public:
        explicit PassInFlight(BookmarkSyncEngine& engine);
        ~PassInFlight();
        PassInFlight(const PassInFlight&) = delete;
        PassInFlight& operator=(const PassInFlight&) = delete;
        explicit operator bool() const { return begun_; }

      private:
        WorkInFlight& work_;
        bool begun_;
    };
    // The last read of an unchanged file, so that a pass over a file that was
    // not touched since skips reading, encoding and hashing it.
    struct ReadSnapshot {
        FileSignature signature;
        // Set once the pass has it packed.
        std::shared_ptr<const PackedForest> tree;
        std::string fingerprint;
        // The encoded cache object up to its timestamp, kept only until the
        // cache has been written.
        std::string encoded;
    };

  public:
    BookmarkSyncEngine(PassKey, std::shared_ptr<PlistBridge> plistReader, AppGroupManager& appGroup,
                       Environment environment);

  private:
    template <typename F>
    auto onState(F&& fn) {
        return stateQueue_.sync(std::forward<F>(fn));
    }

    // The change-event step in two halves: the comparison, which may run
    // beside the cache write, and the append, which follows it.
    struct PendingChanges;
    // `packed` is `forest` packed, when the caller has it.
    PendingChanges compareWithPrevious(const std::shared_ptr<const Forest>& forest,
                                       std::shared_ptr<const PackedForest> packed);
    bool appendChanges(const PendingChanges& pending);
    void readLoopPass();
    // Sets `readFile` once it reads the bookmarks file. False when it
    // published nothing: an empty read was refused, or the engine began to
    // stop before the pass began to write.
    bool runPass(bool& readFile);
    // An error line of the read loop, naming the file.
    std::string readErrorLine(std::string_view what) const;
    // The granted cache object up to its timestamp.
    std::string encodeGrantedCache(const Forest& forest);
    // Writes the granted cache around the encoded tree; true when written.
    bool writeGrantedCache(std::string& encoded);
    void postCacheUpdated();
    void scheduleReadTimer();
    static void armReadTimer(std::weak_ptr<BookmarkSyncEngine> engine, std::shared_ptr<ReadTimer> timer,
                             MainQueue& mainQueue);
    void registerForWriteRequests();
    // Held by a store operation until it has run (or been dropped unrun).
    std::shared_ptr<const void> beginStoreOperation();
    // Lets no pass begin and waits, at most the stop wait, for the work in
    // flight but the calling pass's own.
    void finishWorkInFlight();
    // Whether stop() has begun: a write-request pass then carries out no
    // further request.
    bool isStopping();
    // Carries out one request on the store executor: completed with its
    // journaled result when an earlier run's change is in the file already,
    // otherwise run with its change journaled before the file is replaced.
    json::object executeRequest(const std::string& id, const std::string& action, const json::object& params,
                                const std::vector<WriteJournal::Entry>& journaled);
    void endWriteRequestRegistration();

    // A signature is trusted only once the file's times lie clearly in the
    // past: a write in the same clock tick as the read could otherwise leave
    // the times as they were.
    static bool isSettled(const FileSignature& signature);

    const std::shared_ptr<PlistBridge> plistReader_;
    AppGroupManager& appGroup_;
    const Logger logger_;
    SerialQueue stateQueue_;
    MainQueue& mainQueue_;
    NotificationCenter& notificationCenter_;
    StoreExecutor& storeExecutor_;
    Clock& clock_;
    std::function<void(Task)> dispatchPass_;
    const double storeTimeout_;
    const std::chrono::milliseconds stopWait_;
    // Shared with the store operations, which may outlive a pass.
    const std::shared_ptr<WorkInFlight> work_;

    // Touched only on the main queue.
    std::shared_ptr<ReadTimer> readTimer_;

    // Guarded by the state queue.
    std::optional<std::string> lastFingerprint_;
    bool isRunning_ = false;
    bool isReadLoopActive_ = false;
    // Packed; unpacked and indexed again by the pass that compares with it,
    // beside the pass's encoding and cache write.
    std::shared_ptr<const PackedForest> previousTree_;
    std::vector<EchoEntry> recentEchoEntries_;

    // Touched only by start and stop.
    std::mutex registrationMutex_;
    std::optional<std::string> writeRequestToken_;
    std::unique_ptr<NotificationToken> ownRegistry_;
    NotificationToken& registry_;

    std::function<void(Task)> dispatchWritePass_;
    // A write-request pass is scheduled and has not begun reading yet; later
    // notifications are covered by it.
    std::atomic<bool> writePassScheduled_{false};
    // Held by the one write-request pass that runs.
    std::mutex writePassMutex_;
    // Guarded by writePassMutex_: the result entries of requests carried out
    // whose queue rewrite failed, in execution order.
    std::vector<json::object> unstoredResults_;
    // What each request did to Safari's file, kept until its result is in the
    // queue file, so a request is never applied twice whenever the process dies.
    WriteJournal writeJournal_{appGroup_};

    // Touched only by the one pass that runs at a time.
    std::mutex snapshotMutex_;
    std::optional<ReadSnapshot> snapshot_;
    std::size_t encodedSizeHint_ = 0;
    ReadLoopLog readLog_{logger_, clock_};
};

}  // namespace quorvane
