#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Join/QVRecords.hpp"
#include "Platform/Clock.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// The application's view of what the web extension's scripts keep in the
// container, and its writer of the identity file, the default device name and
// the folders' stars. Bound to the main thread; it holds no lock of its own,
// since file coordination makes every read-modify-write atomic against the
// extension's writers.
class AppGroupDataStore {
  public:
    enum class Property { bookmarks, folders, settings, cloudDevices };
    // Told before a published property changes.
    using WillChange = std::function<void(Property)>;
    // Posts "quorvane.data.updated"; injectable so tests can count posts.
    using Poster = std::function<void(std::string_view name)>;

    static constexpr std::string_view kIdentityFile = "identity.json";
    static constexpr std::string_view kSettingsFile = "storage_pagecellar_settings.json";
    static constexpr std::string_view kBookmarksFile = "storage_pagecellar_bookmarks.json";
    static constexpr std::string_view kFoldersFile = "storage_pagecellar_folders.json";
    static constexpr std::string_view kCloudDevicesFile = "storage_cachedCloudDevices.json";
    static constexpr std::string_view kFolderMetadataFile = "storage_quorvane_metadata_folders.json";
    static constexpr std::string_view kDefaultDeviceName = "Mac - Safari";

    explicit AppGroupDataStore(const AppGroupManager& appGroup, const Clock& clock = Clock::system(),
                               Poster poster = {});

    const std::vector<QVBookmark>& bookmarks() const { return bookmarks_; }
    const std::vector<QVFolder>& folders() const { return folders_; }
    const std::optional<QVSettings>& settings() const { return settings_; }
    const std::map<std::string, QVCloudDevice>& cloudDevices() const { return cloudDevices_; }

    // Returns an id for removeWillChange.
    int addWillChange(WillChange observer);
    void removeWillChange(int id);

    void writeIdentity(std::string_view cloudDeviceId, std::string_view localInstallId);
    bool ensureDeviceName(std::string_view name);

    std::vector<QVBookmark> loadBookmarks() const;
    std::vector<QVFolder> loadFolders() const;
    std::optional<QVSettings> loadSettings() const;
    std::map<std::string, QVCloudDevice> loadCloudDevices() const;
    void reload();

    // Throw AppGroupException(writeFailed) when nothing was written.
    bool toggleFolderStarred(std::string_view folderId);
    void setStarredOrder(std::string_view folderId, std::int64_t toIndex);

  private:
    std::optional<json::value> readValue(std::string_view name) const;
    // The file's array of objects as records; anything else gives none.
    template <typename Record>
    std::vector<Record> loadRecords(std::string_view name) const;
    void announce(Property property);
    void postDataUpdated();

    const AppGroupManager& appGroup_;
    const Clock& clock_;
    Poster poster_;
    std::vector<QVBookmark> bookmarks_;
    std::vector<QVFolder> folders_;
    std::optional<QVSettings> settings_;
    std::map<std::string, QVCloudDevice> cloudDevices_;
    std::map<int, WillChange> observers_;
    int nextObserverId_ = 0;
};

}  // namespace quorvane
