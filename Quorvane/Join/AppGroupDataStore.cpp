/*
 * Reads the JSON files that the web extension's scripts keep in the shared app-group container and
 * caches them as records. It also writes the few values the application owns: the identity file, a
 * default device name, and folder stars and star order. Loads return empty results when the
 * container or a file is missing or has the wrong shape. reload loads each property, tells every
 * will-change observer, then replaces the cached value. Writes that must merge with the scripts'
 * data go through modifyStorageValue, whose transform maps the current value to the new one. Star
 * changes then post the data-updated notification, through the injected poster when one was given.
 */
#include "Join/AppGroupDataStore.hpp"

#include <sys/stat.h>

#include "Storage/AppGroupError.hpp"
#include "Storage/ClickDiagLog.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/KeychainManager.hpp"
#include "Sync/FolderMetadataOperations.hpp"

namespace quorvane {

namespace {

// True only when stat can reach the path; an empty optional counts as absent.
bool fileExists(const std::optional<std::filesystem::path>& path) {
    struct stat info {};
    return path && ::stat(path->c_str(), &info) == 0;
}

// A name counts only when cloudSync is an object holding a non-empty deviceName string, so "" is
// treated as missing.
bool hasDeviceName(const json::object& root) {
    const json::object* cloudSync = jsonObject(root, "cloudSync");
    if (cloudSync == nullptr) {
        return false;
    }
    auto name = jsonString(*cloudSync, "deviceName");
    return name && !name->empty();
}

// Thrown out of a transform to leave a file exactly as it is.
struct LeaveUnchanged {};

}  // namespace

AppGroupDataStore::AppGroupDataStore(const AppGroupManager& appGroup, const Clock& clock, Poster poster)
    : appGroup_(appGroup), clock_(clock), poster_(std::move(poster)) {}

int AppGroupDataStore::addWillChange(WillChange observer) {
    // Ids count up from 0 and are not reused, so removing one observer never changes another's id.
    observers_.emplace(nextObserverId_, std::move(observer));
    return nextObserverId_++;
}

void AppGroupDataStore::removeWillChange(int id) {
    observers_.erase(id);
}

void AppGroupDataStore::announce(Property property) {
    // A copy: an observer may remove itself.
    auto observers = observers_;
    for (auto& [id, observer] : observers) {
        observer(property);
    }
}

void AppGroupDataStore::postDataUpdated() {
    // When set, the injected poster replaces the system notification entirely.
    if (poster_) {
        poster_(kDataUpdatedNotification);
    } else {
        postDarwinNotification(kDataUpdatedNotification);
    }
}

std::optional<json::value> AppGroupDataStore::readValue(std::string_view name) const {
    // Without a container there is no data, and the manager is not asked to read.
    if (!appGroup_.containerURL()) {
        return std::nullopt;
    }
    return appGroup_.readJSONValue(name);
}

void AppGroupDataStore::writeIdentity(std::string_view cloudDeviceId, std::string_view localInstallId) {
    json::object identity;
    identity["cloudDeviceId"] = cloudDeviceId;
    identity["localInstallId"] = localInstallId;
    // updatedAt is in milliseconds from the injected clock.
    identity["updatedAt"] = clock_.nowMilliseconds();
    appGroup_.writeJSON(kIdentityFile, identity);
}

// Writes name as cloudSync.deviceName only when the settings have none, and returns true only when
// this call changed the file. A first read settles the common cases cheaply. The same checks run
// again inside the transform, since the scripts may write between the two looks.
bool AppGroupDataStore::ensureDeviceName(std::string_view name) {
    if (!appGroup_.containerURL()) {
        return false;
    }
    auto value = readValue(kSettingsFile);
    if (value) {
        if (!value->is_object() || hasDeviceName(value->get_object())) {
            return false;
        }
    } else if (fileExists(appGroup_.location(kSettingsFile))) {
        // Exists but empty or unreadable: never overwrite what the scripts wrote.
        return false;
    }

    bool changed = false;
    const auto location = appGroup_.location(kSettingsFile);
    std::optional<AppGroupManager::StorageModification> result;
    try {
        result = appGroup_.modifyStorageValue(kSettingsFile, [&](const std::optional<json::value>& current) {
            if (!current) {
                // The file may have become unreadable since the first look.
                if (fileExists(location)) {
                    // Throwing out of the transform abandons the write, which returning a value
                    // could not do, and the caller reports false.
                    throw LeaveUnchanged{};
                }
            } else if (!current->is_object()) {
                // Settings that are not an object are returned as they are, so the file keeps its
                // shape.
                return *current;
            }
            // With no file yet the name goes into a fresh object, so {} becomes
            // {"cloudSync":{"deviceName":name}}. Other keys already in cloudSync are kept.
            json::object root = current ? current->get_object() : json::object{};
            if (hasDeviceName(root)) {
                return json::value(root);
            }
            json::object cloudSync;
            if (const json::object* existing = jsonObject(root, "cloudSync")) {
                cloudSync = *existing;
            }
            cloudSync["deviceName"] = name;
            root["cloudSync"] = std::move(cloudSync);
            changed = true;
            return json::value(std::move(root));
        });
    } catch (const LeaveUnchanged&) {
        return false;
    }
    // changed is set inside the transform and counts only if the write itself also went through.
    return result.has_value() && changed;
}

template <typename Record>
std::vector<Record> AppGroupDataStore::loadRecords(std::string_view name) const {
    auto value = readValue(name);
    std::vector<Record> records;
    if (const json::array* array = jsonObjectArray(value ? &*value : nullptr)) {
        records.reserve(array->size());
        for (const auto& element : *array) {
            // get_object is called on each element, relying on jsonObjectArray having returned an
            // array of objects.
            records.push_back(Record{element.get_object()});
        }
    }
    return records;
}

std::vector<QVBookmark> AppGroupDataStore::loadBookmarks() const {
    return loadRecords<QVBookmark>(kBookmarksFile);
}

std::vector<QVFolder> AppGroupDataStore::loadFolders() const {
    return loadRecords<QVFolder>(kFoldersFile);
}

std::optional<QVSettings> AppGroupDataStore::loadSettings() const {
    auto value = readValue(kSettingsFile);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    json::object root = value->get_object();
    // OAuth tokens from the keychain are merged into the object before it is wrapped, so the
    // cached settings carry them.
    KeychainManager::mergeOAuthTokens(root);
    return QVSettings{std::move(root)};
}

std::map<std::string, QVCloudDevice> AppGroupDataStore::loadCloudDevices() const {
    std::map<std::string, QVCloudDevice> devices;
    auto value = readValue(kCloudDevicesFile);
    const json::object* object = jsonObject(value ? &*value : nullptr);
    if (object == nullptr) {
        return devices;
    }
    for (const auto& entry : *object) {
        // One entry that is not an object discards the whole map, so callers see every device or
        // none.
        if (!entry.value().is_object()) {
            return {};
        }
        devices.emplace(std::string(entry.key()), QVCloudDevice{entry.value().get_object()});
    }
    return devices;
}

void AppGroupDataStore::reload() {
    // Each property is loaded, announced, and only then stored, so observers see the old value
    // while being told of the change.
    auto bookmarks = loadBookmarks();
    announce(Property::bookmarks);
    bookmarks_ = std::move(bookmarks);
    auto folders = loadFolders();
    announce(Property::folders);
    folders_ = std::move(folders);
    auto settings = loadSettings();
    announce(Property::settings);
    settings_ = std::move(settings);
    auto devices = loadCloudDevices();
    announce(Property::cloudDevices);
    cloudDevices_ = std::move(devices);
}

// Flips the folder's star inside one transform and takes the new state from
// FolderMetadataOperations. A failed write is logged and throws writeFailed. Only a successful
// write posts the update, and both diagnostic lines carry the operation id and elapsed
// milliseconds.
bool AppGroupDataStore::toggleFolderStarred(std::string_view folderId) {
    const ClickDiagOperation operation(clock_);
    ClickDiagLog::toggleStarredEnter(operation, folderId);
    bool newStarred = false;
    auto result =
        appGroup_.modifyStorageValue(kFolderMetadataFile, [&](const std::optional<json::value>& current) {
            auto toggled = FolderMetadataOperations::toggleFolderStarred(current, folderId, clock_);
            newStarred = toggled.starred;
            return json::value(std::move(toggled.metadata));
        });
    if (!result) {
        ClickDiagLog::log([&] {
            return "AppGroupDataStore.toggleFolderStarred id=" + operation.id() +
                   " FAIL writeFailed dt=" + std::to_string(operation.elapsedMilliseconds()) + "ms";
        });
        throw AppGroupException(AppGroupError::writeFailed);
    }
    postDataUpdated();
    ClickDiagLog::log([&] {
        return "AppGroupDataStore.toggleFolderStarred id=" + operation.id() +
               " OK newStarred=" + (newStarred ? "true" : "false") +
               " dt=" + std::to_string(operation.elapsedMilliseconds()) + "ms";
    });
    return newStarred;
}

void AppGroupDataStore::setStarredOrder(std::string_view folderId, std::int64_t toIndex) {
    auto result =
        appGroup_.modifyStorageValue(kFolderMetadataFile, [&](const std::optional<json::value>& current) {
            // Missing or non-object metadata is reordered starting from an empty object, and
            // toIndex is passed on as given.
            json::object metadata;
            if (current && current->is_object()) {
                metadata = current->get_object();
            }
            return json::value(
                FolderMetadataOperations::reorderStarredFolders(metadata, folderId, toIndex, clock_));
        });
    if (!result) {
        // Nothing was written, so no update is posted.
        throw AppGroupException(AppGroupError::writeFailed);
    }
    postDataUpdated();
}

}  // namespace quorvane
