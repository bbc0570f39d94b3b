#include "Sync/SafariWebExtensionHandler.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <string>

#include "Platform/Text.hpp"

namespace quorvane {

namespace {

// Ids carry titles ("gen-" + title + "-" + url), so they match when
// canonically equivalent, as every other text does.
bool hasId(const json::object& node, const CanonicalTextMatcher& id) {
    const json::value* value = jsonField(node, "id");
    return value != nullptr && value->is_string() && id.matches(value->get_string());
}

json::array childrenOf(const json::array& tree, const CanonicalTextMatcher& parentId) {
    for (const auto& element : tree) {
        const json::object& node = element.get_object();
        const json::array* children = jsonObjectArray(jsonField(node, "children"));
        if (hasId(node, parentId)) {
            return children != nullptr ? *children : json::array();
        }
        if (children != nullptr) {
            json::array found = childrenOf(*children, parentId);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return json::array();
}

const json::object* nodeWithId(const json::array& tree, const CanonicalTextMatcher& id) {
    for (const auto& element : tree) {
        const json::object& node = element.get_object();
        if (hasId(node, id)) {
            return &node;
        }
        if (const json::array* children = jsonObjectArray(jsonField(node, "children"))) {
            if (const json::object* found = nodeWithId(*children, id)) {
                return found;
            }
        }
    }
    return nullptr;
}

// How a raw parameter reads in a log line: text as it is, numbers in their
// shortest form (1.9, not 1.9E0), other values as JSON.
std::string describeParameter(const json::value* value) {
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
    static std::mutex* lock = new std::mutex();  // outlives workers still running at exit
    return *lock;
}

json::object SafariWebExtensionHandler::errorReply(std::string_view text) {
    return json::object{{"error", text}};
}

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

json::object SafariWebExtensionHandler::handleMessage(std::string_view action, const json::object& message) {
    for (const ActionEntry& entry : actions()) {
        if (entry.name == action) {
            return (this->*entry.run)(message);
        }
    }
    return errorReply("unknown action: " + std::string(action));
}

double SafariWebExtensionHandler::nowMilliseconds() const {
    return std::chrono::duration<double, std::milli>(clock_.now().time_since_epoch()).count();
}

bool SafariWebExtensionHandler::probeHostLock(const std::optional<std::filesystem::path>& container) {
    if (!container) {
        return false;
    }
    const std::filesystem::path path = *container / std::string(kHostLockFileName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    }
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
    auto cache = appGroup_.readJSON(kCacheFileName);
    std::optional<double> timestamp;
    if (cache) {
        timestamp = jsonNumber(*cache, "timestamp");
    }
    if (!timestamp) {
        return json::object{{"granted", false}, {"permissionStatus", "no_cache"}};
    }
    const std::string status = jsonString(*cache, "permissionStatus").value_or("unknown");
    const bool granted =
        status == "granted" && (nowMilliseconds() - *timestamp < kFreshnessLimitMs || isHostAppRunning());
    return json::object{{"granted", granted}, {"permissionStatus", status}};
}

json::object SafariWebExtensionHandler::getTree(const json::object&) {
    auto cache = appGroup_.readJSON(kCacheFileName);
    const json::value* tree = cache ? jsonField(*cache, "tree") : nullptr;
    if (tree == nullptr) {
        return json::object{{"error", "no_cache"}, {"tree", json::array()}};
    }
    json::object reply{{"tree", *tree}};
    const json::value* timestamp = jsonField(*cache, "timestamp");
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
    const std::int64_t last = jsonLenientInt(raw).value_or(0);
    for (int iteration = 0; iteration < kWaitIterations; ++iteration) {
        if (auto cache = appGroup_.readJSON(kCacheFileName)) {
            if (jsonLenientInt(*cache, "timestamp").value_or(0) > last) {
                return treeReply(*cache);
            }
        }
        clock_.sleepFor(kWaitInterval);
    }
    return json::object{{"noChange", true}};
}

json::array SafariWebExtensionHandler::findChildren(const json::array& tree,
                                                    std::string_view parentId) const {
    return childrenOf(tree, CanonicalTextMatcher(parentId));
}

const json::object* SafariWebExtensionHandler::findNode(const json::array& tree, std::string_view id) const {
    return nodeWithId(tree, CanonicalTextMatcher(id));
}

json::object SafariWebExtensionHandler::getChildren(const json::object& message) {
    auto cache = appGroup_.readJSON(kCacheFileName);
    const json::array* tree = cache ? jsonObjectArray(jsonField(*cache, "tree")) : nullptr;
    if (tree == nullptr) {
        return json::object{{"children", json::array()}};
    }
    const std::string parentId = jsonString(message, "parentId").value_or("");
    return json::object{{"children", findChildren(*tree, parentId)}};
}

json::object SafariWebExtensionHandler::get(const json::object& message) {
    auto cache = appGroup_.readJSON(kCacheFileName);
    const json::array* tree = cache ? jsonObjectArray(jsonField(*cache, "tree")) : nullptr;
    const std::string id = jsonString(message, "id").value_or("");
    const json::object* node = tree != nullptr ? findNode(*tree, id) : nullptr;
    return json::object{{"node", node != nullptr ? json::value(*node) : json::value(nullptr)}};
}

json::object SafariWebExtensionHandler::getIdentity(const json::object&) {
    if (auto identity = appGroup_.readJSON(kIdentityFileName)) {
        auto cloudDeviceId = jsonString(*identity, "cloudDeviceId");
        auto localInstallId = jsonString(*identity, "localInstallId");
        if (cloudDeviceId && localInstallId) {
            return json::object{{"cloudDeviceId", *cloudDeviceId}, {"localInstallId", *localInstallId}};
        }
    }
    return json::object{{"identity", nullptr}};
}

json::object SafariWebExtensionHandler::getCloudData(const json::object&) {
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
