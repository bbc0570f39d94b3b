/*
 * Answers extension messages by looking each action up in a fixed table and calling the matching
 * member. The members shown read files in the application group: the bookmarks cache, identity and
 * the cloud files. Replies that need only the cache's stamp or a single node stream its bytes
 * through `readerOf`; `getTree` and the reply of `waitForUpdate` parse the whole document. A cache
 * counts as current when its timestamp is under 30 s old or when another process holds the host
 * lock.
 */
#include "Sync/SafariWebExtensionHandler.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "Platform/FileSignature.hpp"
#include "Sync/CacheTreeSearch.hpp"

namespace quorvane {

namespace {

// How a raw parameter reads in a log line: text as it is, numbers in their
// shortest form (1.9, not 1.9E0), other values as JSON.
std::string describeParameter(const json::value* value) {
    // A null pointer means the field was absent from the message.
    if (value == nullptr) {
        return "nil";
    }
    switch (value->kind()) {
        case json::kind::string:
            return std::string(value->get_string());
        case json::kind::int64:
            return fmt::format("{}", value->get_int64());
        case json::kind::uint64:
            return fmt::format("{}", value->get_uint64());
        case json::kind::double_:
            return fmt::format("{}", value->get_double());
        default:
            return serializeJson(*value);
    }
}

}  // namespace

SafariWebExtensionHandler::SafariWebExtensionHandler()
    : SafariWebExtensionHandler(AppGroupManager::shared()) {}

SafariWebExtensionHandler::SafariWebExtensionHandler(const AppGroupManager& appGroup, Clock& clock)
    : appGroup_(appGroup), clock_(clock) {}

std::mutex& SafariWebExtensionHandler::storageLock() {
    // A function-local static is initialised once, safely across threads, on the first call.
    static std::mutex* lock = new std::mutex();  // outlives workers still running at exit
    return *lock;
}

json::object SafariWebExtensionHandler::errorReply(std::string_view text) {
    return json::object{{"error", text}};
}

// The array's declared size must equal the number of entries. With fewer initialisers, the
// remaining entries would have an empty name and a null member pointer, and an empty action would
// match them.
std::span<const SafariWebExtensionHandler::ActionEntry> SafariWebExtensionHandler::actions() {
    // Names compare exactly: every character and its case count. The first
    // equal name wins.
    static constexpr std::array<ActionEntry, 25> table{{
        {"checkPermission", &SafariWebExtensionHandler::checkPermission},
        {"getTree", &SafariWebExtensionHandler::getTree},
        {"waitForUpdate", &SafariWebExtensionHandler::waitForUpdate},
        {"waitForChanges", &SafariWebExtensionHandler::waitForChanges},
        {"consumePendingCommands", &SafariWebExtensionHandler::consumePendingCommands},
        {"awaitCommand", &SafariWebExtensionHandler::awaitCommand},
        {"create", &SafariWebExtensionHandler::create},
        {"remove", &SafariWebExtensionHandler::remove},
        {"update", &SafariWebExtensionHandler::update},
        {"move", &SafariWebExtensionHandler::move},
        {"removeTree", &SafariWebExtensionHandler::removeTree},
        {"createBatch", &SafariWebExtensionHandler::createBatch},
        {"moveBatch", &SafariWebExtensionHandler::moveBatch},
        {"removeBatch", &SafariWebExtensionHandler::removeBatch},
        {"getChildren", &SafariWebExtensionHandler::getChildren},
        {"get", &SafariWebExtensionHandler::get},
        {"getIdentity", &SafariWebExtensionHandler::getIdentity},
        {"getCloudData", &SafariWebExtensionHandler::getCloudData},
        {"storageGet", &SafariWebExtensionHandler::storageGet},
        {"storageSet", &SafariWebExtensionHandler::storageSet},
        {"storageRemove", &SafariWebExtensionHandler::storageRemove},
        {"storageClear", &SafariWebExtensionHandler::storageClear},
        {"metadataModify", &SafariWebExtensionHandler::metadataModify},
        {"waitForMetadataUpdate", &SafariWebExtensionHandler::waitForMetadataUpdate},
        {"getMetadataMtime", &SafariWebExtensionHandler::getMetadataMtime},
    }};
    return table;
}

// A linear search over 25 names. An unknown action gets an error reply that repeats the name
// rather than throwing.
json::object SafariWebExtensionHandler::handleMessage(std::string_view action, const json::object& message) {
    for (const ActionEntry& entry : actions()) {
        if (entry.name == action) {
            return (this->*entry.run)(message);
        }
    }
    return errorReply("unknown action: " + std::string(action));
}

// Milliseconds since the clock's epoch, on the same scale as the cache's "timestamp" it is
// subtracted from.
double SafariWebExtensionHandler::nowMilliseconds() const {
    return std::chrono::duration<double, std::milli>(clock_.now().time_since_epoch()).count();
}

// Only a lock held by someone else makes this true. A missing container or file, something that is
// not a regular file, and any error other than `EWOULDBLOCK` all give false.
bool SafariWebExtensionHandler::probeHostLock(const std::optional<std::filesystem::path>& container) {
    if (!container) {
        return false;
    }
    const std::filesystem::path path = *container / std::string(kHostLockFileName);
    // Neither a FIFO nor a link planted in the lock's place may hold the probe up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // A lock taken here means nobody held it. The lock is dropped at once so the probe never
    // stands in for the application.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    }
    // `errno` is saved before `close`, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK;
}

bool SafariWebExtensionHandler::isHostAppRunning() const {
    return probeHostLock(appGroup_.containerURL());
}

// The engine rewrites the cache only when the tree changes, so an old stamp
// alone does not mean the application lost access: while it holds its lock the
// cache is as current as the bookmarks themselves.
json::object SafariWebExtensionHandler::checkPermission(const json::object&) {
    const CacheStamp cache = readCacheStamp();
    const std::optional<double> timestamp = jsonNumber(cache.timestamp ? &*cache.timestamp : nullptr);
    // A missing cache or a non-numeric timestamp both count as no cache.
    if (!timestamp) {
        return json::object{{"granted", false}, {"permissionStatus", "no_cache"}};
    }
    const std::string status =
        jsonString(cache.permissionStatus ? &*cache.permissionStatus : nullptr).value_or("unknown");
    // Example: a "granted" cache 10 s old passes without the lock probe, because `||` stops there.
    // At 40 s old, 40000 ≥ 30000, so the answer depends on `isHostAppRunning`.
    const bool granted =
        status == "granted" && (nowMilliseconds() - *timestamp < kFreshnessLimitMs || isHostAppRunning());
    return json::object{{"granted", granted}, {"permissionStatus", status}};
}

SafariWebExtensionHandler::CacheStamp SafariWebExtensionHandler::scanCacheStamp(const JsonTextReader& data) {
    static constexpr std::string_view keys[] = {"timestamp", "permissionStatus"};
    JsonTopFields fields = scanJsonTopFields(data, keys);
    // The values come back in the order of `keys`: index 0 is "timestamp" and index 1 is
    // "permissionStatus".
    return CacheStamp{fields.isObject, std::move(fields.values[0]), std::move(fields.values[1])};
}

// The cache can be tens of megabytes: the reads that need only part of it go
// through it a piece at a time, never holding it whole or building the document.
std::optional<ReadableFile> SafariWebExtensionHandler::openCache() const {
    return appGroup_.openForReading(kCacheFileName, true);
}

// The reader holds `file` by reference, so the `ReadableFile` must outlive every scan made through
// it; each caller keeps it in a local.
JsonTextReader SafariWebExtensionHandler::readerOf(const ReadableFile& file) {
    return [&file](std::uint64_t offset, char* buffer, std::size_t capacity) {
        return file.readAt(offset, buffer, capacity);
    };
}

SafariWebExtensionHandler::CacheStamp SafariWebExtensionHandler::readCacheStamp() const {
    const auto file = openCache();
    // Without a cache file the stamp is empty: not an object, no timestamp, no status.
    return file ? scanCacheStamp(readerOf(*file)) : CacheStamp{};
}

json::object SafariWebExtensionHandler::getTree(const json::object&) {
    auto cache = appGroup_.readJSON(kCacheFileName);
    const json::value* tree = cache ? jsonField(*cache, "tree") : nullptr;
    if (tree == nullptr) {
        // Even without a tree, the reply carries an empty "tree" so the caller always finds the
        // field.
        return json::object{{"error", "no_cache"}, {"tree", json::array()}};
    }
    json::object reply{{"tree", *tree}};
    const json::value* timestamp = jsonField(*cache, "timestamp");
    // "timestamp" and "stale" appear only for a timestamp read as a whole number. "stale" is true
    // only for a cache over 30 s old whose application lock is free.
    if (auto whole = jsonLenientInt(timestamp)) {
        reply["timestamp"] = *whole;
        const bool old = nowMilliseconds() - *jsonNumber(timestamp) > kFreshnessLimitMs;
        reply["stale"] = old && !isHostAppRunning();
    }
    if (const json::value* status = jsonField(*cache, "permissionStatus")) {
        reply["permissionStatus"] = *status;
    }
    return reply;
}

// Unlike `getTree`, this copies "timestamp" as it stands and adds no "stale".
json::object SafariWebExtensionHandler::treeReply(const json::object& cache) {
    const json::value* tree = jsonField(cache, "tree");
    json::object reply{{"tree", tree != nullptr ? *tree : json::value(json::array())}};
    if (const json::value* timestamp = jsonField(cache, "timestamp")) {
        reply["timestamp"] = *timestamp;
    }
    if (const json::value* status = jsonField(cache, "permissionStatus")) {
        reply["permissionStatus"] = *status;
    }
    return reply;
}

json::object SafariWebExtensionHandler::waitForUpdate(const json::object& message) {
    const json::value* raw = jsonField(message, "lastTimestamp");
    logger_.debug("waitForUpdate called with lastTimestamp={}", describeParameter(raw));
    // A missing or non-integer `lastTimestamp` counts as 0, so any cache with a positive
    // whole-number stamp is returned on the first look.
    const std::int64_t last = jsonLenientInt(raw).value_or(0);
    const auto location = appGroup_.location(kCacheFileName);
    // The cache looked at last, which was not newer: a file with the same
    // signature holds the same bytes and is not read again.
    std::optional<FileSignature> seen;
    // Ten looks 500 ms apart: about 5 s of waiting before the "noChange" reply.
    for (int iteration = 0; iteration < kWaitIterations; ++iteration) {
        const auto signature = location ? fileSignature(*location) : std::nullopt;
        // `seen` starts empty, so the first look always reads the file. Later looks skip it until
        // its signature changes.
        if (signature && signature != seen) {
            if (const auto file = openCache()) {
                const CacheStamp cache = scanCacheStamp(readerOf(*file));
                const std::int64_t stamp =
                    jsonLenientInt(cache.timestamp ? &*cache.timestamp : nullptr).value_or(0);
                std::string text;
                // Only the reply builds the tree.
                if (cache.isObject && stamp > last && file->readAt(0, file->size(), text)) {
                    if (auto document = parseJson(text); document && document->is_object()) {
                        return treeReply(document->get_object());
                    }
                }
                // The opened file's own signature is recorded, not the one taken from the path. A
                // file swapped in between the two is then judged by the bytes that were actually
                // scanned.
                seen = file->signature();
            }
        }
        clock_.sleepFor(kWaitInterval);
    }
    return json::object{{"noChange", true}};
}

json::array SafariWebExtensionHandler::findChildren(const json::array& tree,
                                                    std::string_view parentId) const {
    // Forwards to the shared search over a parsed tree.
    return findCacheChildren(tree, parentId);
}

const json::object* SafariWebExtensionHandler::findNode(const json::array& tree, std::string_view id) const {
    return findCacheNode(tree, id);
}

json::object SafariWebExtensionHandler::getChildren(const json::object& message) {
    const auto file = openCache();
    // A missing or non-string "parentId" is searched as an empty id.
    const std::string parentId = jsonString(message, "parentId").value_or("");
    return json::object{
        {"children", file ? findCacheChildren(readerOf(*file), parentId) : json::array()}};
}

json::object SafariWebExtensionHandler::get(const json::object& message) {
    const auto file = openCache();
    const std::string id = jsonString(message, "id").value_or("");
    auto node = file ? findCacheNode(readerOf(*file), id) : std::nullopt;
    // "node" is null both when there is no cache and when no node has that id.
    return json::object{{"node", node ? json::value(std::move(*node)) : json::value(nullptr)}};
}

json::object SafariWebExtensionHandler::getIdentity(const json::object&) {
    if (auto identity = appGroup_.readJSON(kIdentityFileName)) {
        auto cloudDeviceId = jsonString(*identity, "cloudDeviceId");
        auto localInstallId = jsonString(*identity, "localInstallId");
        // Both ids must be strings. Otherwise the reply is {"identity": null} rather than a
        // partial identity.
        if (cloudDeviceId && localInstallId) {
            return json::object{{"cloudDeviceId", *cloudDeviceId}, {"localInstallId", *localInstallId}};
        }
    }
    return json::object{{"identity", nullptr}};
}

json::object SafariWebExtensionHandler::getCloudData(const json::object&) {
    // Each file is read on its own: a missing file or key nulls only its own half of the reply.
    auto valueOf = [this](std::string_view file, std::string_view key) {
        auto document = appGroup_.readJSON(file);
        const json::value* value = document ? jsonField(*document, key) : nullptr;
        return value != nullptr ? *value : json::value(nullptr);
    };
    json::value bookmarks = valueOf(kCloudBookmarksFileName, "bookmarks");
    json::value folders = valueOf(kCloudFoldersFileName, "folders");
    return json::object{{"bookmarks", std::move(bookmarks)}, {"folders", std::move(folders)}};
}

}  // namespace quorvane
