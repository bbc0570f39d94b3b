// The engine's write half: the bookmark changes the extension queues in
// "write-queue.json" are carried out here, one at a time, and their results
// written back into the same file for the extension to pick up.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Text.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

#include "Platform/BackgroundRelease.hpp"

namespace quorvane {

namespace {

constexpr const char* kDefaultParent = "Bookmarks Bar";
// A move without an index appends.
constexpr std::int64_t kAppendIndex = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kResultLifetimeMs = 30000;
constexpr std::int64_t kPendingLifetimeMs = 60000;

// Whether `then` lies at least `limit` milliseconds before `now`. Times come
// from files any process may write, so a difference beyond the 64-bit range
// counts as older than any limit rather than wrapping around.
bool isAtLeastOlder(std::int64_t now, std::int64_t then, std::int64_t limit) {
    const __int128 age = static_cast<__int128>(now) - then;
    if (age > std::numeric_limits<std::int64_t>::max() || age < std::numeric_limits<std::int64_t>::min()) {
        return true;
    }
    return age >= limit;
}

// What the queue file can hold and every reader can parse again: finite
// numbers and well-formed UTF-8. One unreadable result would make the whole
// queue unreadable for the extension.
bool isStorable(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string:
            return isWellFormedUtf8(value.get_string());
        case json::kind::array:
            return std::all_of(value.get_array().begin(), value.get_array().end(),
                               [](const json::value& element) { return isStorable(element); });
        case json::kind::object:
            for (const auto& [key, element] : value.get_object()) {
                if (!isWellFormedUtf8(key) || !isStorable(element)) {
                    return false;
                }
            }
            return true;
        default:
            return isJsonEncodable(value);
    }
}

std::optional<json::object> storableNode(const BookmarkNode& node) {
    json::object object = node.toJson();
    if (!isStorable(json::value(object))) {
        return std::nullopt;
    }
    return object;
}

json::object nodeObject(const BookmarkNode& node) {
    auto object = storableNode(node);
    if (!object) {
        throw std::invalid_argument("The changed bookmark cannot be stored as JSON");
    }
    return std::move(*object);
}

json::object batchResult(const std::vector<BookmarkNode>& nodes) {
    json::array results;
    results.reserve(nodes.size());
    for (const BookmarkNode& node : nodes) {
        if (auto object = storableNode(node)) {
            results.emplace_back(std::move(*object));
        }
    }
    return json::object{{"results", std::move(results)}};
}

json::object success() {
    return json::object{{"success", true}};
}

std::string requiredId(const json::object& params, std::string_view action) {
    auto id = jsonString(params, "id");
    if (!id || id->empty()) {
        throw BookmarkBridgeError::scriptFailed(fmt::format("{} requires id parameter", action));
    }
    return *id;
}

const json::array& requiredItems(const json::object& params, std::string_view action) {
    const json::array* items = jsonObjectArray(params, "items");
    if (items == nullptr) {
        throw BookmarkBridgeError::scriptFailed(fmt::format("{} requires items array", action));
    }
    return *items;
}

// "parentId" when given, else "parentTitle", else the bookmarks bar.
std::string createParent(const json::object& params) {
    if (auto parentId = jsonString(params, "parentId")) {
        return *parentId;
    }
    return jsonString(params, "parentTitle").value_or(kDefaultParent);
}

std::string errorDescription(const std::exception& error) {
    // Every error type of the store carries its description as its text:
    // BookmarkBridgeError.scriptFailed its message, the others the generic form.
    return error.what();
}

}  // namespace

// ---- Scheduling ----------------------------------------------------------------

void BookmarkSyncEngine::handleWriteRequestNotification() {
    // A pass that has not begun reading yet will see this request too.
    if (writePassScheduled_.exchange(true)) {
        return;
    }
    try {
        dispatchWritePass_([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->writePassScheduled_ = false;
                self->processWriteRequests();
            }
        });
    } catch (const std::exception& error) {
        writePassScheduled_ = false;
        logger_.error("Could not schedule a write-request pass: {}", error.what());
    }
}

// ---- One pass ------------------------------------------------------------------

void BookmarkSyncEngine::processWriteRequests() {
    // Declared first, so that it ends last: stop() returns only once the
    // pass has done everything it does.
    const PassInFlight inFlight(*this);
    if (!inFlight) {
        // Scheduled before the engine stopped: the requests wait in the file.
        return;
    }
    std::lock_guard pass(writePassMutex_);
    if (!appGroup_.containerURL()) {
        return;
    }
    const std::optional<json::object> queue = appGroup_.readJSON(kWriteQueueFile);
    if (!queue) {
        return;
    }
    const json::array* requests = jsonObjectArray(*queue, "requests");
    if (requests == nullptr) {
        return;
    }
    std::vector<const json::object*> pending;
    for (const json::value& element : *requests) {
        const json::object& request = element.get_object();
        if (jsonString(request, "status") == "pending") {
            pending.push_back(&request);
        }
    }

    // Requests carried out by an earlier pass whose rewrite failed are still
    // pending in the file: their kept results stand in for running them again.
    // Kept results whose request is no longer pending can never be asked for.
    std::vector<json::object> entries;
    std::set<std::string> processed;
    {
        std::set<std::string> pendingIds;
        for (const json::object* request : pending) {
            pendingIds.insert(jsonString(*request, "id").value_or(""));
        }
        for (json::object& kept : unstoredResults_) {
            std::string id = jsonString(kept, "id").value_or("");
            if (pendingIds.contains(id)) {
                processed.insert(std::move(id));
                entries.push_back(std::move(kept));
            }
        }
        unstoredResults_.clear();
    }
    if (pending.empty()) {
        return;
    }
    const std::set<std::string> carriedOut = processed;

    // Entries of requests that are no longer pending have done their work.
    std::vector<WriteJournal::Entry> journaled = writeJournal_.load();
    if (!journaled.empty()) {
        std::set<std::string> pendingIds;
        for (const json::object* request : pending) {
            pendingIds.insert(jsonString(*request, "id").value_or(""));
        }
        std::erase_if(journaled,
                      [&](const WriteJournal::Entry& e) { return !pendingIds.contains(e.requestId); });
        writeJournal_.keepOnly(pendingIds);
    }

    const std::int64_t passTime = clock_.nowMilliseconds();
    // Once the engine is stopping, the request under way is finished and the
    // rest wait in the file for the next launch.
    std::size_t leftPending = 0;
    for (const json::object* request : pending) {
        const std::string id = jsonString(*request, "id").value_or("");
        const std::string action = jsonString(*request, "action").value_or("");
        const json::object* paramsField = jsonObject(*request, "params");
        const json::object params = paramsField != nullptr ? *paramsField : json::object{};
        if (carriedOut.contains(id)) {
            logger_.debug("Write request already carried out: {}", id);
            continue;
        }
        if (leftPending > 0 || isStopping()) {
            ++leftPending;
            continue;
        }
        processed.insert(id);

        logger_.debug("Processing write request: {} action={}", id, action);
        try {
            // The echo ids are recorded in the task that wrote the file, so no
            // read pass can see the change before it knows the change is ours.
            // Both run on after a time-out, so they hold their own copies.
            json::object result = runOnMainThreadWithTimeout(
                storeTimeout_,
                // A copy: the task may outlive this pass when it times out.
                [self = shared_from_this(), id, action, params, journaled] {
                    return self->executeRequest(id, action, params, journaled);
                },
                [self = shared_from_this(), action, params](const json::object& value) {
                    self->recordEchoIds(action, params, value);
                });
            entries.push_back(json::object{{"id", id},
                                           {"status", "completed"},
                                           {"result", std::move(result)},
                                           {"completedAt", passTime}});
            logger_.debug("Write request completed: {}", id);
        } catch (const std::exception& error) {
            const std::string description = errorDescription(error);
            entries.push_back(json::object{
                {"id", id}, {"status", "error"}, {"error", description}, {"completedAt", passTime}});
            logger_.error("Write request failed: {} error={}", id, description);
        }
    }

    if (leftPending > 0) {
        logger_.info("Stopping: {} write requests stay pending for the next launch",
                     static_cast<long>(leftPending));
    }

    FaultInjection::check("writeRequests.beforeQueueRewrite");
    const bool stored = appGroup_.updateWriteQueue(
        [&](const json::object& root) { return compactWriteQueue(root, processed, entries, passTime); });
    if (stored) {
        // The results are in the queue now; no journal entry is needed for them.
        writeJournal_.keepOnly({});
    } else {
        // The requests are still pending in the file; their results wait here
        // for the next rewrite instead of the requests being carried out again.
        logger_.error("Could not write the results of {} write requests; they are kept for the next pass",
                      static_cast<long>(entries.size()));
        unstoredResults_ = std::move(entries);
    }
    tick();
    // Each write read, changed and wrote the whole file.
    returnFreedMemorySoon();
}

std::size_t BookmarkSyncEngine::unstoredResultCount() {
    std::lock_guard pass(writePassMutex_);
    return unstoredResults_.size();
}

json::object BookmarkSyncEngine::executeRequest(const std::string& id, const std::string& action,
                                                const json::object& params,
                                                const std::vector<WriteJournal::Entry>& journaled) {
    const bool hasEntry = std::any_of(journaled.begin(), journaled.end(),
                                      [&](const WriteJournal::Entry& e) { return e.requestId == id; });
    if (hasEntry) {
        PlistBridge& store = *plistReader_;
        const std::optional<std::string> bytes =
            readWholeFile(store.bookmarksPath(), nullptr, kMaxBookmarksFileBytes);
        auto fileIds = [&store] {
            std::set<std::string> ids;
            std::vector<const BookmarkNode*> pending;
            const std::vector<BookmarkNode> tree = store.readBookmarks();
            for (const BookmarkNode& node : tree) {
                pending.push_back(&node);
            }
            while (!pending.empty()) {
                const BookmarkNode* node = pending.back();
                pending.pop_back();
                ids.insert(node->id);
                if (node->children) {
                    for (const BookmarkNode& child : *node->children) {
                        pending.push_back(&child);
                    }
                }
            }
            return ids;
        };
        if (bytes) {
            if (auto result = WriteJournal::appliedResult(journaled, id, *bytes, fileIds)) {
                logger_.notice("Write request {} was carried out before the process ended; completing it",
                               id);
                return std::move(*result);
            }
        }
    }
    struct HookReset {
        PlistBridge& store;
        ~HookReset() { store.setCommitHook(nullptr); }
    } reset{*plistReader_};
    plistReader_->setCommitHook([this, &id, &action](std::string_view oldBytes, std::string_view newBytes,
                                                     const std::vector<BookmarkNode>& nodes) {
        WriteJournal::Entry entry{id,
                                  WriteJournal::digest(oldBytes),
                                  WriteJournal::digest(newBytes),
                                  {},
                                  actionResult(action, nodes)};
        if (action == "create" || action == "createBatch") {
            for (const BookmarkNode& node : nodes) {
                entry.newIds.push_back(node.id);
            }
        }
        if (!writeJournal_.record(entry)) {
            throw std::runtime_error("could not record the write in \"" +
                                     std::string(WriteJournal::kFileName) + "\"");
        }
    });
    return executeAction(action, params);
}

json::object BookmarkSyncEngine::actionResult(const std::string& action,
                                              const std::vector<BookmarkNode>& nodes) {
    if (action == "create" || action == "update" || action == "move") {
        if (nodes.empty()) {
            throw std::invalid_argument("The changed bookmark is missing");
        }
        return nodeObject(nodes.front());
    }
    if (action == "createBatch" || action == "moveBatch") {
        return batchResult(nodes);
    }
    return success();
}

// ---- Echo ids ------------------------------------------------------------------

void BookmarkSyncEngine::recordEchoIds(const std::string& action, const json::object& params,
                                       const json::object& result) {
    if (auto id = jsonString(result, "id"); id && !id->empty()) {
        addEchoEntry(*id);
    }
    if (const json::array* results = jsonObjectArray(result, "results")) {
        addEchoEntries(*results);
    }
    if (action == "remove" || action == "removeTree") {
        if (auto id = jsonString(params, "id")) {
            addEchoEntry(*id);
        }
    }
    if (action == "removeBatch") {
        if (const json::array* items = jsonObjectArray(params, "items")) {
            addEchoEntries(*items);
        }
    }
}

// ---- Actions -------------------------------------------------------------------

BookmarkCreateEntry BookmarkSyncEngine::parseCreateItem(const json::object& item) {
    return BookmarkCreateEntry{jsonString(item, "title").value_or(""), jsonString(item, "url"),
                               createParent(item)};
}

BookmarkMoveEntry BookmarkSyncEngine::parseMoveItem(const json::object& item) {
    // A batch item's "parentTitle" is not read: without "toParentTitle" it goes to the bar.
    return BookmarkMoveEntry{jsonString(item, "id").value_or(""),
                             jsonString(item, "toParentTitle").value_or(kDefaultParent),
                             jsonInt(item, "index").value_or(kAppendIndex)};
}

json::object BookmarkSyncEngine::executeAction(const std::string& action, const json::object& params) {
    PlistBridge& store = *plistReader_;
    if (action == "create") {
        return nodeObject(store.createBookmark(jsonString(params, "title").value_or(""),
                                               jsonString(params, "url"), createParent(params)));
    }
    if (action == "remove") {
        store.removeBookmark(requiredId(params, action));
        return success();
    }
    if (action == "update") {
        std::string id = requiredId(params, action);
        return nodeObject(
            store.updateBookmark(id, jsonString(params, "newTitle"), jsonString(params, "newUrl")));
    }
    if (action == "move") {
        std::string destination = jsonString(params, "toParentTitle")
                                      .value_or(jsonString(params, "parentTitle").value_or(kDefaultParent));
        return nodeObject(store.moveBookmark(jsonString(params, "id").value_or(""), destination,
                                             jsonInt(params, "index").value_or(kAppendIndex)));
    }
    if (action == "removeTree") {
        store.removeBookmark(requiredId(params, action));
        return success();
    }
    if (action == "createBatch") {
        const json::array& items = requiredItems(params, action);
        std::vector<BookmarkCreateEntry> entries;
        entries.reserve(items.size());
        for (const json::value& item : items) {
            entries.push_back(parseCreateItem(item.get_object()));
        }
        return batchResult(store.createBatch(entries));
    }
    if (action == "moveBatch") {
        const json::array& items = requiredItems(params, action);
        std::vector<BookmarkMoveEntry> entries;
        entries.reserve(items.size());
        for (const json::value& item : items) {
            entries.push_back(parseMoveItem(item.get_object()));
        }
        return batchResult(store.moveBatch(entries));
    }
    if (action == "removeBatch") {
        const json::array& items = requiredItems(params, action);
        std::vector<std::string> ids;
        ids.reserve(items.size());
        for (const json::value& item : items) {
            if (auto id = jsonString(item.get_object(), "id")) {
                ids.push_back(std::move(*id));
            }
        }
        store.removeBatch(ids);
        return success();
    }
    throw BookmarkBridgeError::scriptFailed("Unknown action: " + action);
}

// ---- Compaction ----------------------------------------------------------------

json::object BookmarkSyncEngine::compactWriteQueue(const json::object& root,
                                                   const std::set<std::string>& processedIds,
                                                   const std::vector<json::object>& newEntries,
                                                   std::int64_t passTime) {
    const json::array* requests = jsonObjectArray(root, "requests");
    const json::array* results = jsonObjectArray(root, "results");

    json::array keptResults;
    auto keepIfRecent = [&](const json::object& entry) {
        auto completedAt = jsonInt(entry, "completedAt");
        if (!completedAt || !isAtLeastOlder(passTime, *completedAt, kResultLifetimeMs)) {
            keptResults.emplace_back(entry);
        }
    };
    if (results != nullptr) {
        for (const json::value& entry : *results) {
            keepIfRecent(entry.get_object());
        }
    }
    for (const json::object& entry : newEntries) {
        keepIfRecent(entry);
    }

    json::array keptRequests;
    if (requests != nullptr) {
        for (const json::value& element : *requests) {
            const json::object& request = element.get_object();
            // A request without a string id was processed under the empty id;
            // left in the file it would be carried out again by every pass.
            if (processedIds.contains(jsonString(request, "id").value_or(""))) {
                continue;
            }
            if (jsonString(request, "status") != "pending") {
                continue;
            }
            auto createdAt = jsonInt(request, "createdAt");
            if (createdAt && isAtLeastOlder(passTime, *createdAt, kPendingLifetimeMs + 1)) {
                keptResults.emplace_back(json::object{{"id", jsonString(request, "id").value_or("unknown")},
                                                      {"status", "error"},
                                                      {"error", "timeout"},
                                                      {"completedAt", passTime}});
                continue;
            }
            keptRequests.emplace_back(request);
        }
    }
    return json::object{{"requests", std::move(keptRequests)}, {"results", std::move(keptResults)}};
}

}  // namespace quorvane
