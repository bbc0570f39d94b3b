#include "Sync/BookmarkSyncEngine.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <iterator>
#include <stdexcept>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/Text.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Sync/BookmarkDiffEngine.hpp"

namespace quorvane {

namespace {

constexpr auto kReadInterval = std::chrono::milliseconds(500);
constexpr auto kEchoLifetime = std::chrono::seconds(60);
// File times are taken from a coarse clock; a file whose times are this close
// to now may still change without its times moving.
constexpr std::int64_t kSettledNanoseconds = 1'000'000'000;

constexpr std::string_view kGrantedPrefix = R"({"permissionStatus":"granted","tree":)";

void appendJsonString(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    bool ascii = true;
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            ascii = false;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(plainFrom, i - plainFrom));
        plainFrom = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
        }
    }
    if (!ascii && !isWellFormedUtf8(text)) {
        throw std::invalid_argument("A bookmark text is not valid UTF-8");
    }
    out.append(text.substr(plainFrom));
    out += '"';
}

void appendForest(const std::vector<BookmarkNode>& nodes, std::string& out);

// Keys in sorted order: children, dateAdded, id, index, parentId, title, type, url.
void appendNode(const BookmarkNode& node, std::string& out) {
    out += '{';
    if (node.children) {
        out += "\"children\":";
        appendForest(*node.children, out);
        out += ',';
    }
    if (node.dateAdded) {
        if (!std::isfinite(*node.dateAdded)) {
            throw std::invalid_argument("A bookmark date is not a finite number");
        }
        out += "\"dateAdded\":";
        fmt::format_to(std::back_inserter(out), "{}", *node.dateAdded);
        out += ',';
    }
    out += "\"id\":";
    appendJsonString(node.id, out);
    if (node.index) {
        out += ",\"index\":";
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, *node.index).ptr;
        out.append(digits, end);
    }
    if (node.parentId) {
        out += ",\"parentId\":";
        appendJsonString(*node.parentId, out);
    }
    out += ",\"title\":";
    appendJsonString(node.title, out);
    out += ",\"type\":";
    appendJsonString(node.type, out);
    if (node.url) {
        out += ",\"url\":";
        appendJsonString(*node.url, out);
    }
    out += '}';
}

void appendForest(const std::vector<BookmarkNode>& nodes, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendNode(nodes[i], out);
    }
    out += ']';
}

SerialQueue& processPassQueue() {
    // Lives as long as the process, as the shared engine that posts here does.
    static SerialQueue* queue = new SerialQueue("app.quorvane.SyncEngine.read");
    return *queue;
}

// Write-request passes run here one after another, beside the read passes.
SerialQueue& processWritePassQueue() {
    static SerialQueue* queue = new SerialQueue("app.quorvane.SyncEngine.write");
    return *queue;
}

}  // namespace

// The repeating read timer. Touched only on the main queue.
struct BookmarkSyncEngine::ReadTimer {
    bool valid = true;
};

struct BookmarkSyncEngine::WorkInFlight {
    std::mutex mutex;
    std::condition_variable ended;
    // Cleared by stop(), set again by start().
    bool accepting = true;
    // The thread of each pass running now; a pass that runs another within
    // it (a test's inline queue) is there twice.
    std::vector<std::thread::id> passes;
    // Store operations queued or running, whether or not a pass still waits
    // for them.
    int storeOperations = 0;
};

BookmarkSyncEngine::PassInFlight::PassInFlight(BookmarkSyncEngine& engine) : work_(*engine.work_) {
    std::lock_guard lock(work_.mutex);
    begun_ = work_.accepting;
    if (begun_) {
        work_.passes.push_back(std::this_thread::get_id());
    }
}

BookmarkSyncEngine::PassInFlight::~PassInFlight() {
    if (!begun_) {
        return;
    }
    std::lock_guard lock(work_.mutex);
    work_.passes.erase(std::find(work_.passes.begin(), work_.passes.end(), std::this_thread::get_id()));
    work_.ended.notify_all();
}

// A forest with its index; the index points into the forest it keeps alive.
struct BookmarkSyncEngine::PendingChanges {
    BookmarkDiffEngine::DiffResult result;
    // The new tree, packed to be kept.
    std::shared_ptr<const PackedForest> packed;
};

BookmarkSyncEngine::Environment BookmarkSyncEngine::Environment::standard(MainQueue& mainQueue) {
    return Environment{mainQueue,
                       darwinNotifyCenter(),
                       StoreExecutor::shared(),
                       Clock::system(),
                       [](Task task) { processPassQueue().async(std::move(task)); },
                       10,
                       &NotificationToken::shared(),
                       {}};
}

std::shared_ptr<BookmarkSyncEngine> BookmarkSyncEngine::shared(MainQueue& mainQueue) {
    static std::shared_ptr<BookmarkSyncEngine>* instance = new std::shared_ptr<BookmarkSyncEngine>(
        create(std::make_shared<PlistBridge>(), AppGroupManager::shared(), Environment::standard(mainQueue)));
    return *instance;
}

std::shared_ptr<BookmarkSyncEngine> BookmarkSyncEngine::create(std::shared_ptr<PlistBridge> plistReader,
                                                               AppGroupManager& appGroup,
                                                               Environment environment) {
    return std::make_shared<BookmarkSyncEngine>(PassKey{}, std::move(plistReader), appGroup,
                                                std::move(environment));
}

BookmarkSyncEngine::BookmarkSyncEngine(PassKey, std::shared_ptr<PlistBridge> plistReader,
                                       AppGroupManager& appGroup, Environment environment)
    : plistReader_(std::move(plistReader)),
      appGroup_(appGroup),
      logger_("SyncEngine"),
      stateQueue_("app.quorvane.SyncEngine.state"),
      mainQueue_(environment.mainQueue),
      notificationCenter_(environment.notificationCenter),
      storeExecutor_(environment.storeExecutor),
      clock_(environment.clock),
      dispatchPass_(environment.dispatchPass ? std::move(environment.dispatchPass)
                                             : [](Task task) { processPassQueue().async(std::move(task)); }),
      storeTimeout_(environment.storeTimeout),
      stopWait_(environment.stopWait),
      work_(std::make_shared<WorkInFlight>()),
      previousTree_(std::make_shared<const PackedForest>()),
      ownRegistry_(environment.registry
                       ? nullptr
                       : std::make_unique<NotificationToken>(environment.notificationCenter)),
      registry_(environment.registry ? *environment.registry : *ownRegistry_),
      dispatchWritePass_(environment.dispatchWritePass
                             ? std::move(environment.dispatchWritePass)
                             : [](Task task) { processWritePassQueue().async(std::move(task)); }) {}

// A registry of the engine's own must not outlive the registration in it.
BookmarkSyncEngine::~BookmarkSyncEngine() {
    endWriteRequestRegistration();
}

// ---- Life cycle ------------------------------------------------------------

void BookmarkSyncEngine::start() {
    {
        std::lock_guard lock(work_->mutex);
        work_->accepting = true;
    }
    onState([this] { isRunning_ = true; });
    logger_.info("BookmarkSyncEngine starting");
    scheduleReadTimer();
    tick();
    registerForWriteRequests();
}

void BookmarkSyncEngine::stop() {
    onState([this] { isRunning_ = false; });
    endWriteRequestRegistration();
    mainQueue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            if (self->readTimer_) {
                self->readTimer_->valid = false;
                self->readTimer_.reset();
            }
        }
    });
    finishWorkInFlight();
    logger_.info("BookmarkSyncEngine stopped");
}

void BookmarkSyncEngine::finishWorkInFlight() {
    const auto deadline = std::chrono::steady_clock::now() + stopWait_;
    const std::thread::id self = std::this_thread::get_id();
    // Called on the store executor, the operations queued behind the caller
    // could never run while it waits.
    const bool onStore = storeExecutor_.isCurrent();
    WorkInFlight& work = *work_;
    // A pass that stops the engine itself (a permission denial) goes on to
    // its end after this returns.
    auto ended = [&] {
        return std::all_of(work.passes.begin(), work.passes.end(),
                           [&](std::thread::id thread) { return thread == self; }) &&
               (onStore || work.storeOperations == 0);
    };
    std::unique_lock lock(work.mutex);
    work.accepting = false;
    if (ended()) {
        return;
    }
    lock.unlock();
    logger_.info("BookmarkSyncEngine stopping: waiting for the work in flight");
    lock.lock();
    if (!work.ended.wait_until(lock, deadline, ended)) {
        lock.unlock();
        logger_.error("BookmarkSyncEngine stopping: work still in flight after {} ms; not waiting any longer",
                      static_cast<long long>(stopWait_.count()));
    }
}

bool BookmarkSyncEngine::isStopping() {
    std::lock_guard lock(work_->mutex);
    return !work_->accepting;
}

std::shared_ptr<const void> BookmarkSyncEngine::beginStoreOperation() {
    class StoreOperation {
      public:
        explicit StoreOperation(std::shared_ptr<WorkInFlight> work) : work_(std::move(work)) {
            std::lock_guard lock(work_->mutex);
            ++work_->storeOperations;
        }
        ~StoreOperation() {
            std::lock_guard lock(work_->mutex);
            --work_->storeOperations;
            work_->ended.notify_all();
        }
        StoreOperation(const StoreOperation&) = delete;
        StoreOperation& operator=(const StoreOperation&) = delete;

      private:
        const std::shared_ptr<WorkInFlight> work_;
    };
    return std::make_shared<const StoreOperation>(work_);
}

void BookmarkSyncEngine::registerForWriteRequests() {
    std::lock_guard lock(registrationMutex_);
    if (writeRequestToken_) {
        return;
    }
    // The registry keeps the center's observer in step with its callbacks.
    writeRequestToken_ = registry_.addObserver(kWriteRequestNotification, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->handleWriteRequestNotification();
        }
    });
    if (!writeRequestToken_) {
        logger_.error("Could not listen for write requests");
    }
}

void BookmarkSyncEngine::endWriteRequestRegistration() {
    std::lock_guard lock(registrationMutex_);
    if (writeRequestToken_) {
        registry_.removeObserver(kWriteRequestNotification, *writeRequestToken_);
        writeRequestToken_.reset();
    }
}

void BookmarkSyncEngine::scheduleReadTimer() {
    mainQueue_.post([weak = weak_from_this(), &mainQueue = mainQueue_] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (self->readTimer_) {
            self->readTimer_->valid = false;
        }
        self->readTimer_ = std::make_shared<ReadTimer>();
        armReadTimer(weak, self->readTimer_, mainQueue);
    });
}

void BookmarkSyncEngine::armReadTimer(std::weak_ptr<BookmarkSyncEngine> engine,
                                      std::shared_ptr<ReadTimer> timer, MainQueue& mainQueue) {
    mainQueue.postAfter(kReadInterval, [engine, timer, &mainQueue] {
        if (!timer->valid) {
            return;
        }
        auto self = engine.lock();
        if (!self) {
            return;
        }
        self->tick();
        armReadTimer(engine, timer, mainQueue);
    });
}

void BookmarkSyncEngine::tick() {
    bool run = onState([this] {
        if (!isRunning_ || isReadLoopActive_) {
            return false;
        }
        isReadLoopActive_ = true;
        return true;
    });
    if (!run) {
        return;
    }
    try {
        dispatchPass_([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->readLoopPass();
            }
        });
    } catch (const std::exception& error) {
        logger_.error("Read loop error: {}", error.what());
        onState([this] { isReadLoopActive_ = false; });
    }
}

// ---- The read pass ---------------------------------------------------------

void BookmarkSyncEngine::readLoopPass() {
    // Declared first, so that it ends last: stop() returns only once the
    // pass has done everything it does.
    const PassInFlight inFlight(*this);
    // However the pass ends, the next tick may start another.
    struct PassEnd {
        BookmarkSyncEngine& engine;
        bool readFile = false;
        ~PassEnd() {
            engine.onState([this] { engine.isReadLoopActive_ = false; });
            // A pass that read the file freed about as much as it keeps; an
            // idle pass over an unchanged file allocates nothing.
            if (readFile) {
                returnFreedMemorySoon();
            }
        }
    } passEnd{*this};
    if (!inFlight) {
        // Scheduled before the engine stopped.
        return;
    }

    const std::filesystem::path& path = plistReader_->bookmarksPath();
    try {
        if (runPass(passEnd.readFile)) {
            readLog_.succeeded();
        }
    } catch (const BookmarkBridgeError& error) {
        if (error.errorCase() == BookmarkBridgeError::Case::permissionDenied) {
            writePermissionStatus("denied");
            logger_.error("TCC permission denied — stopping read loop");
            stop();
        } else if (!error.cause().empty()) {
            // Something is at the path, and what is wrong with it is known.
            readLog_.fileFound(true, path);
            readLog_.failed(fmt::format("Read loop error: \"{}\" {}", path.string(), error.cause()));
        } else {
            readLog_.failed(readErrorLine(error.description()));
        }
    } catch (const std::exception& error) {
        readLog_.failed(readErrorLine(error.what()));
    } catch (...) {
        readLog_.failed(readErrorLine("unknown error"));
    }
}

std::string BookmarkSyncEngine::readErrorLine(std::string_view what) const {
    return fmt::format("Read loop error: {} (reading \"{}\")", what, plistReader_->bookmarksPath().string());
}

bool BookmarkSyncEngine::runPass(bool& readFile) {
    // Read the file, unless it is exactly as at the last read.
    const std::optional<FileSignature> signature = fileSignature(plistReader_->bookmarksPath());
    // Settled is judged against the time of the stat, before the read begins.
    const bool trusted = signature && isSettled(*signature);
    std::optional<ReadSnapshot> snapshot;
    {
        std::lock_guard lock(snapshotMutex_);
        snapshot = std::exchange(snapshot_, std::nullopt);
    }
    if (snapshot && !(signature && snapshot->signature == *signature)) {
        snapshot.reset();
    }
    // The tree as nodes: read afresh, or unpacked from the last read when a
    // pass over the unchanged file has to compare or encode it once more.
    std::shared_ptr<const Forest> forest;
    if (!snapshot) {
        readFile = true;
        forest = std::make_shared<const Forest>(runOnMainThreadWithTimeout(
            storeTimeout_, [reader = plistReader_] { return reader->readBookmarks(); }));
    }
    // A pass that has written nothing yet ends here once the engine stops:
    // a quit waits for no more than the step under way.
    if (isStopping()) {
        return false;
    }
    // An empty read of a path where nothing was when the pass looked.
    readLog_.fileFound(!(forest && forest->empty() && !signature), plistReader_->bookmarksPath());
    auto nodes = [&]() -> const std::shared_ptr<const Forest>& {
        if (!forest) {
            forest = std::make_shared<const Forest>(snapshot->tree->unpack());
        }
        return forest;
    };

    // An empty read is believed only when nothing says a tree exists.
    const bool empty = forest ? forest->empty() : snapshot->tree->empty();
    if (empty && !shouldAcceptEmptyTree()) {
        readLog_.failed(
            "Read loop: Safari's bookmarks read as empty after a tree was seen; keeping the last tree");
        return false;
    }

    // The comparison with the previous tree needs only the trees. A tree read
    // afresh has most likely changed, so it is compared (and packed, to be
    // kept) beside the encoding and the cache write; if the pass finds no
    // change, the result is dropped.
    std::future<PendingChanges> comparing;
    auto compare = [this](std::shared_ptr<const Forest> tree, std::shared_ptr<const PackedForest> packed) {
        return std::async(std::launch::async, [this, tree = std::move(tree), packed = std::move(packed)] {
            return compareWithPrevious(tree, packed);
        });
    };
    if (!snapshot) {
        comparing = compare(forest, nullptr);
    }

    // Encode and fingerprint.
    if (!snapshot) {
        ReadSnapshot fresh;
        fresh.encoded = encodeGrantedCache(*forest);
        fresh.fingerprint = fingerprint(std::string_view(fresh.encoded).substr(kGrantedPrefix.size()));
        if (trusted) {
            fresh.signature = *signature;
        }
        snapshot = std::move(fresh);
    }
    // Kept for the next pass when the file's signature can be trusted, once
    // it holds its tree (a pass that fails before keeps nothing).
    struct KeepSnapshot {
        BookmarkSyncEngine& engine;
        std::optional<ReadSnapshot>& snapshot;
        bool trusted;
        ~KeepSnapshot() {
            if (trusted && snapshot->tree) {
                std::lock_guard lock(engine.snapshotMutex_);
                engine.snapshot_ = std::move(snapshot);
            }
        }
    } keep{*this, snapshot, trusted};

    if (isStopping()) {
        return false;
    }

    // Changed or not; the fingerprint is recorded before anything is written.
    // From here on the pass runs to its end, so that the cache and the change
    // events it writes always go together.
    const std::string& newFingerprint = snapshot->fingerprint;
    std::shared_ptr<const PackedForest> keptTree;
    bool changed = onState([&] {
        if (lastFingerprint_ == newFingerprint) {
            keptTree = previousTree_;
            return false;
        }
        lastFingerprint_ = newFingerprint;
        return true;
    });
    if (!changed) {
        // A file read afresh that holds the tree already kept (touched, or
        // read again until its times settled): the snapshot keeps that one
        // tree, not a second copy of it for as long as the file stays so.
        snapshot->tree = std::move(keptTree);
        // Nor its encoding, which only a changed pass writes (and makes again).
        std::string().swap(snapshot->encoded);
        return true;
    }

    // A failed write is tried again by the next pass when there is a container
    // to write to; without one nothing could ever be written.
    const bool canRetry = appGroup_.containerURL().has_value();

    if (!comparing.valid()) {
        comparing = compare(nodes(), snapshot->tree);
    }

    // Publish the tree as the cache.
    if (snapshot->encoded.empty()) {
        snapshot->encoded = encodeGrantedCache(*nodes());
    }
    bool cacheWritten = writeGrantedCache(snapshot->encoded);
    if (cacheWritten) {
        postCacheUpdated();
        logger_.debug("Cache updated");
        std::string().swap(snapshot->encoded);
    }

    // Change events, appended once the cache is written.
    PendingChanges changes = comparing.get();
    snapshot->tree = changes.packed;
    bool eventsRecorded = appendChanges(changes);

    // The new tree becomes the old side of the next diff, unless its
    // events still have to be appended. The old tree is freed outside the
    // state queue, whose blocks stay short.
    std::shared_ptr<const PackedForest> replacedTree = std::move(changes.packed);
    onState([&] {
        if (eventsRecorded || !canRetry) {
            std::swap(previousTree_, replacedTree);
        }
        if (canRetry && (!cacheWritten || !eventsRecorded)) {
            lastFingerprint_.reset();
        }
    });
    // Freeing a tree of nodes takes as long as a step of the pass.
    releaseInBackground(std::make_pair(std::move(replacedTree), std::move(forest)));
    return true;
}

std::string BookmarkSyncEngine::encodeGrantedCache(const Forest& forest) {
    std::string encoded;
    // Room for the timestamp too, so that the write appends in place.
    encoded.reserve(encodedSizeHint_ + 64);
    encoded = kGrantedPrefix;
    appendForest(forest, encoded);
    encodedSizeHint_ = encoded.size();
    return encoded;
}

bool BookmarkSyncEngine::writeGrantedCache(std::string& encoded) {
    const std::size_t base = encoded.size();
    encoded += fmt::format(R"(,"timestamp":{}}})", clock_.nowMilliseconds());
    bool written = appGroup_.writeJSONText(kBookmarksCacheFile, encoded);
    encoded.resize(base);
    return written;
}

void BookmarkSyncEngine::postCacheUpdated() {
    notificationCenter_.post(kCacheUpdatedNotification);
}

BookmarkSyncEngine::PendingChanges BookmarkSyncEngine::compareWithPrevious(
    const std::shared_ptr<const Forest>& forest, std::shared_ptr<const PackedForest> packed) {
    std::set<std::string> echo;
    std::shared_ptr<const PackedForest> previous;
    onState([&] {
        pruneEchoEntries();
        echo = echoIds();
        previous = previousTree_;
    });
    PendingChanges pending;
    pending.packed = packed ? std::move(packed) : std::make_shared<const PackedForest>(*forest);
    if (previous == pending.packed && echo.empty()) {
        // The very tree of the last pass: nothing can differ.
        return pending;
    }
    pending.result = BookmarkDiffEngine::diff(previous->unpack(), *forest, echo);
    return pending;
}

bool BookmarkSyncEngine::appendChanges(const PendingChanges& pending) {
    const BookmarkDiffEngine::DiffResult& result = pending.result;
    if (!result.changes.empty()) {
        std::vector<json::object> events;
        events.reserve(result.changes.size());
        for (const BookmarkChange& change : result.changes) {
            events.push_back(change.dictionary());
        }
        const auto count = static_cast<long>(events.size());
        if (!appGroup_.appendChangeEvents(std::move(events))) {
            logger_.error(
                "Failed to append {} change events to queue; they are reported again on the next pass",
                count);
            return false;
        }
        logger_.debug("Appended {} change events to queue", count);
    }
    if (!result.consumedEchoUUIDs.empty()) {
        onState([&] { removeEchoEntries(result.consumedEchoUUIDs); });
    }
    return true;
}

bool BookmarkSyncEngine::shouldAcceptEmptyTree() {
    bool sawTree = onState([this] { return !previousTree_->empty(); });
    if (sawTree) {
        return false;
    }
    if (!appGroup_.containerURL()) {
        return true;
    }
    std::optional<json::object> cache = appGroup_.readJSON(kBookmarksCacheFile);
    if (!cache) {
        return true;
    }
    const json::array* tree = jsonArray(*cache, "tree");
    bool granted = jsonString(*cache, "permissionStatus") == "granted";
    return !(granted && tree != nullptr && !tree->empty());
}

void BookmarkSyncEngine::writePermissionStatus(std::string_view status) {
    json::object cache;
    cache["permissionStatus"] = status;
    cache["tree"] = json::array();
    cache["timestamp"] = clock_.nowMilliseconds();
    appGroup_.writeJSON(kBookmarksCacheFile, cache);
    postCacheUpdated();
}

// ---- The fingerprint -------------------------------------------------------

std::string BookmarkSyncEngine::fingerprint(std::string_view text) {
    std::uint32_t hash = 5381;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint32_t scalar = *p;
        if (scalar < 0x80) {
            ++p;
        } else {
            // Decode one scalar; anything ill-formed makes the whole text count as empty.
            std::size_t length = scalar >= 0xF0 ? 4 : scalar >= 0xE0 ? 3 : 2;
            if (static_cast<std::size_t>(end - p) < length ||
                !isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(p), length))) {
                return "5381";
            }
            scalar = length == 2 ? (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu)
                     : length == 3
                         ? (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)
                         : (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            p += length;
        }
        hash = (hash * 33u) ^ scalar;
    }
    return std::to_string(hash);
}

std::string BookmarkSyncEngine::encodeForest(const Forest& forest) {
    std::string out;
    appendForest(forest, out);
    return out;
}

// ---- Echo list ---------------------------------------------------------------

std::set<std::string> BookmarkSyncEngine::echoIds() {
    return onState([this] {
        std::set<std::string> ids;
        for (const EchoEntry& entry : recentEchoEntries_) {
            ids.insert(entry.uuid);
        }
        return ids;
    });
}

void BookmarkSyncEngine::addEchoEntry(const std::string& id) {
    onState([&] { recentEchoEntries_.push_back(EchoEntry{id, clock_.now()}); });
}

void BookmarkSyncEngine::addEchoEntries(const json::array& items) {
    onState([&] {
        for (const json::value& item : items) {
            const json::object* object = jsonObject(&item);
            if (object == nullptr) {
                continue;
            }
            auto id = jsonString(*object, "id");
            if (id && !id->empty()) {
                addEchoEntry(*id);
            }
        }
    });
}

void BookmarkSyncEngine::pruneEchoEntries() {
    onState([this] {
        const Clock::WallTime limit = clock_.now() - kEchoLifetime;
        std::erase_if(recentEchoEntries_, [&](const EchoEntry& entry) { return entry.insertedAt < limit; });
    });
}

void BookmarkSyncEngine::removeEchoEntries(const std::set<std::string>& ids) {
    if (ids.empty()) {
        return;
    }
    std::set<std::string> keys;
    for (const std::string& id : ids) {
        keys.insert(BookmarkDiffEngine::idKey(id));
    }
    onState([&] {
        std::erase_if(recentEchoEntries_, [&](const EchoEntry& entry) {
            return keys.contains(BookmarkDiffEngine::idKey(entry.uuid));
        });
    });
}

std::vector<BookmarkSyncEngine::EchoEntry> BookmarkSyncEngine::echoEntries() {
    return onState([this] { return recentEchoEntries_; });
}

// ---- State -----------------------------------------------------------------

bool BookmarkSyncEngine::isRunning() {
    return onState([this] { return isRunning_; });
}

bool BookmarkSyncEngine::isReadLoopActive() {
    return onState([this] { return isReadLoopActive_; });
}

std::optional<std::string> BookmarkSyncEngine::lastFingerprint() {
    return onState([this] { return lastFingerprint_; });
}

std::shared_ptr<const BookmarkSyncEngine::Forest> BookmarkSyncEngine::previousTree() {
    const std::shared_ptr<const PackedForest> packed = onState([this] { return previousTree_; });
    return std::make_shared<const Forest>(packed->unpack());
}

void BookmarkSyncEngine::countKeptBytes(HeldBytes& into) {
    auto countTree = [&into](const std::shared_ptr<const PackedForest>& tree) {
        if (tree && into.firstVisit(tree.get())) {
            into.allocation(sizeof(PackedForest) + 16);
            tree->countHeldBytes(into);
        }
    };
    onState([&] {
        countTree(previousTree_);
        if (lastFingerprint_) {
            into.string(*lastFingerprint_);
        }
        into.vector(recentEchoEntries_);
        for (const EchoEntry& entry : recentEchoEntries_) {
            into.string(entry.uuid);
        }
    });
    {
        std::lock_guard lock(snapshotMutex_);
        if (snapshot_) {
            countTree(snapshot_->tree);
            into.string(snapshot_->fingerprint);
            into.string(snapshot_->encoded);
        }
    }
    // A write pass holds these for its whole run: counted when none runs.
    if (std::unique_lock lock(writePassMutex_, std::try_to_lock); lock.owns_lock()) {
        into.vector(unstoredResults_);
        for (const json::object& result : unstoredResults_) {
            into.json(result);
        }
    }
}

// ---- The file's signature ------------------------------------------------------

bool BookmarkSyncEngine::isSettled(const FileSignature& signature) {
    // File times come from the real clock, whatever clock the engine was given.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto nanos = [](std::int64_t seconds, std::int64_t nanoseconds) {
        return static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
    };
    const __int128 limit = nanos(now.tv_sec, now.tv_nsec) - kSettledNanoseconds;
    return nanos(signature.modifiedSeconds, signature.modifiedNanoseconds) < limit &&
           nanos(signature.changedSeconds, signature.changedNanoseconds) < limit;
}

}  // namespace quorvane
