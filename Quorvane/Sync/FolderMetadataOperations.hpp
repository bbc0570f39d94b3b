#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/Json.hpp"
#include "Sync/MetadataOperationError.hpp"

namespace quorvane {

// The starring rules over the scripts' folder metadata ({folder id: entry}).
// Pure functions of the decoded file value: callers run them as the transform
// of a coordinated modify, so read, change and write are one step. Only
// "starred", "starredOrder" and "dateModified" of an entry are ever written.
class FolderMetadataOperations {
  public:
    static constexpr std::string_view kToggleFolderStarred = "toggleFolderStarred";
    static constexpr std::string_view kSetFolderStarred = "setFolderStarred";
    static constexpr std::string_view kSetFolderStarredOrder = "setFolderStarredOrder";

    // Applies the operation named `type` with the parameters of `operation` to
    // the file's value (anything but an object counts as an empty object).
    // Throws MetadataOperationError.
    static json::object apply(std::string_view type, const json::object& operation,
                              const std::optional<json::value>& current,
                              const Clock& clock = Clock::system());

    struct ToggleResult {
        json::object metadata;
        bool starred = false;  // the folder's new state
    };
    static ToggleResult toggleFolderStarred(const std::optional<json::value>& current,
                                            std::string_view folderId, const Clock& clock = Clock::system());
    static json::object setFolderStarred(const std::optional<json::value>& current, std::string_view folderId,
                                         bool value, const Clock& clock = Clock::system());

    // The order a folder gets when it becomes starred: one past the largest
    // order among the other starred folders, 0 when there is none.
    static std::int64_t nextStarredOrder(const json::object& metadata, std::string_view folderId);

    // Moves the starred folder to `newIndex` (clamped) and numbers every
    // starred folder 0, 1, ... with one shared "dateModified". A folder that is
    // not starred leaves the metadata unchanged.
    static json::object reorderStarredFolders(const json::object& metadata, std::string_view folderId,
                                              std::int64_t newIndex, const Clock& clock = Clock::system());
};

}  // namespace quorvane
