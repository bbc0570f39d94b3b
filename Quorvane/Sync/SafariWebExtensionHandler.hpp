#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/ClickDiagLog.hpp"
#include "Sync/MetadataOperationError.hpp"

namespace quorvane {

// Answers the native messages of the web extension's scripts. `handleMessage`
// knows nothing of how a message arrived: given the action and the whole
// message it returns the one reply object, never throws, and may block its
// thread for seconds (the waiting actions). Several messages run at once on
// different threads; the handler keeps no state between them and reads every
// container file afresh (a "waitForUpdate" reads the cache again only when
// the file changed since its last look).
class SafariWebExtensionHandler {
  public:
    // The process's container and the system clock.
    SafariWebExtensionHandler();
    // Waits sleep through `clock`, so tests turn seconds of waiting into nothing.
    explicit SafariWebExtensionHandler(const AppGroupManager& appGroup, Clock& clock = Clock::system());
    virtual ~SafariWebExtensionHandler() = default;

    SafariWebExtensionHandler(const SafariWebExtensionHandler&) = delete;
    SafariWebExtensionHandler& operator=(const SafariWebExtensionHandler&) = delete;

    virtual json::object handleMessage(std::string_view action, const json::object& message);

    // Depth first over `tree` in order: the children of the first node whose
    // "id" is `parentId`; a nested search that finds nothing (or an empty
    // folder) lets the search go on with the next node. ("getChildren" and
    // "get" search the cache's bytes the same way, without parsing it whole.)
    virtual json::array findChildren(const json::array& tree, std::string_view parentId) const;
    // Depth first in pre-order: the first node whose "id" is `id`, with its subtree.
    virtual const json::object* findNode(const json::array& tree, std::string_view id) const;
    // Whether the application holds its single-instance lock.
    virtual bool isHostAppRunning() const;

    // The probe behind `isHostAppRunning`: the lock file is opened read-only and
    // never created; only a lock held elsewhere counts as running.
    static bool probeHostLock(const std::optional<std::filesystem::path>& container);

    // Serialises the stored-value and metadata writes of this process, so two of
    // them never interleave; callers take it on their own worker thread.
    static std::mutex& storageLock();

    const AppGroupManager& appGroup() const { return appGroup_; }

    static constexpr std::string_view kCacheFileName = "bookmarks-cache.json";
    static constexpr std::string_view kIdentityFileName = "identity.json";
    static constexpr std::string_view kCloudBookmarksFileName = "quorvane-bookmarks.json";
    static constexpr std::string_view kCloudFoldersFileName = "quorvane-folders.json";
    static constexpr std::string_view kHostLockFileName = "host.lock";

    // A cache younger than this is current enough to grant access without asking
    // whether the application still runs.
    static constexpr std::int64_t kFreshnessLimitMs = 30000;
    static constexpr int kWaitIterations = 10;
    static constexpr std::chrono::milliseconds kWaitInterval{500};

    static json::object errorReply(std::string_view text);

    // ---- Change feed and write requests ----------------------------------------
    // Draws the random part of a request id, 1000 to 9999 inclusive. Each
    // thread draws from its own generator unless a test hands in a source of its
    // own (before the first message); that source must be safe to call from
    // several threads at once.
    using RequestNumberSource = std::function<int()>;
    void useRequestNumberSource(RequestNumberSource source);
    static int drawRequestNumber();
    // "req_" + milliseconds since 1970 + "_" + the drawn number.
    static std::string requestId(std::int64_t milliseconds, int number);

    // How long a write action waits for the application's result: the batches
    // and whole subtrees get longer, the application's own limit per operation
    // being longer than the short wait.
    static constexpr double kWriteResultWaitSeconds = 5;
    static constexpr double kLongWriteResultWaitSeconds = 30;

    // ---- Stored values, folder metadata and pending commands ------------------
    // Where "quorvane.data.updated" is posted: the process's notify center
    // unless a test hands in its own (before the first message).
    void useNotificationCenter(NotificationCenter& center);

    // The scripts' settings: the tokens inside its "cloudSync" live in the
    // keychain's token item, never in the file.
    static constexpr std::string_view kSettingsKey = "pagecellar_settings";
    static constexpr std::string_view kMetadataFilePrefix = "storage_quorvane_metadata_";
    static constexpr std::string_view kPendingCommandsFileName = "pending-commands.json";
    static constexpr double kCommandMaxAgeSeconds = 60;
    static constexpr std::int64_t kDefaultAwaitIterations = 10;

    // A metadata file name the scripts may name: the metadata prefix and no
    // "/" or NUL, so it is always one file directly in the container.
    static bool isAllowedMetadataFileName(std::string_view name);

    // Whether some command's "timestamp" lies less than `maxAge` seconds before `now`.
    static bool hasRecentCommand(const json::array& commands, double now, double maxAge);
    // Collects the fresh commands with a string "hash" as {"hash", "timestamp"}
    // and empties the document, stale and unusable commands included.
    static json::value takeFreshCommands(const std::optional<json::value>& current, double now, double maxAge,
                                         json::array& collected);

    // The handler's own click-diagnostics lines.
    static void diagStorageClearDone(std::size_t deleted, const std::vector<std::string>& keys);
    static void diagMetadataDispatchError(const ClickDiagOperation& op, std::string_view error);
    static void diagMetadataWriteFailed(const ClickDiagOperation& op);
    static void diagMetadataOK(const ClickDiagOperation& op);

  private:
    using Action = json::object (SafariWebExtensionHandler::*)(const json::object& message);
    struct ActionEntry {
        std::string_view name;
        Action run;
    };
    static std::span<const ActionEntry> actions();

    json::object checkPermission(const json::object& message);
    json::object getTree(const json::object& message);
    json::object waitForUpdate(const json::object& message);
    json::object getChildren(const json::object& message);
    json::object get(const json::object& message);
    json::object getIdentity(const json::object& message);
    json::object getCloudData(const json::object& message);

    json::object waitForChanges(const json::object& message);
    json::object create(const json::object& message);
    json::object remove(const json::object& message);
    json::object update(const json::object& message);
    json::object move(const json::object& message);
    json::object removeTree(const json::object& message);
    json::object createBatch(const json::object& message);
    json::object moveBatch(const json::object& message);
    json::object removeBatch(const json::object& message);
    // Queues the message as a request for the application, wakes it and waits
    // up to `waitSeconds` for its result.
    json::object queueWriteRequest(std::string_view action, const json::object& message, double waitSeconds);

    json::object storageGet(const json::object& message);
    json::object storageSet(const json::object& message);
    json::object storageRemove(const json::object& message);
    json::object storageClear(const json::object& message);
    json::object metadataModify(const json::object& message);
    json::object waitForMetadataUpdate(const json::object& message);
    json::object getMetadataMtime(const json::object& message);
    json::object consumePendingCommands(const json::object& message);
    json::object awaitCommand(const json::object& message);

    // What the stored-value writes did, beyond the old values they collect.
    struct StorageOutcome {
        json::object oldValues;
        bool writeFailed = false;       // a value was not written or not removed
        bool tokenStoreFailed = false;  // the settings' tokens could not be stored
    };
    void writeStorageItems(const json::object& items, StorageOutcome& outcome);
    void removeStorageKeys(const std::vector<std::string>& keys, StorageOutcome& outcome);
    void clearStorage(std::vector<std::string>& keys, StorageOutcome& outcome);
    // The dictionary without its token keys, once the tokens stand in the
    // keychain (or the item is deleted); nothing when the keychain refused.
    static std::optional<json::object> moveTokensToKeychain(json::object cloudSync);
    // Puts the token item's values into the settings' "cloudSync".
    static void mergeTokens(json::object& settings);
    json::value metadataModifyTransform(const std::optional<json::value>& current, std::string_view type,
                                        const json::object& operation,
                                        std::optional<MetadataOperationError>& error) const;
    // The file's modification time in milliseconds since 1970.
    std::optional<double> metadataModificationTime(std::string_view filename) const;
    void postDataUpdated();
    void post(std::string_view name);

    static json::object treeReply(const json::object& cache);
    // What "checkPermission" and "waitForUpdate" read of the cache: whether
    // it is an object, and its top-level "timestamp" and "permissionStatus"
    // (a list or an object told by its kind alone).
    struct CacheStamp {
        bool isObject = false;
        std::optional<json::value> timestamp;
        std::optional<json::value> permissionStatus;
    };
    static CacheStamp scanCacheStamp(const JsonTextReader& data);
    CacheStamp readCacheStamp() const;
    std::optional<ReadableFile> openCache() const;
    static JsonTextReader readerOf(const ReadableFile& file);
    double nowMilliseconds() const;

    const AppGroupManager& appGroup_;
    Clock& clock_;
    Logger logger_{"ExtensionHandler"};
    NotificationCenter* notificationCenter_ = nullptr;
    RequestNumberSource requestNumberSource_;
};

}  // namespace quorvane
