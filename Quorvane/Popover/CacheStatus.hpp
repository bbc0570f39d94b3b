#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.hpp"

namespace quorvane {

// What the bookmark cache says of the permission to read the browser's bookmarks.
struct CacheStatus {
    enum class Shape {
        // Missing, unreadable, not JSON, or not an object.
        notAnObject,
        emptyObject,
        noKey,
        notText,
        text,
    };
    Shape shape = Shape::notAnObject;
    // The "permissionStatus" text when the shape is `text`.
    std::string status;

    bool granted() const { return shape == Shape::text && status == "granted"; }
    friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};

inline constexpr std::string_view kPermissionStatusKey = "permissionStatus";

// The status of the cache's bytes, read in one validating pass without
// building the document: the same answer as parsing the whole file, duplicate
// keys (the last one counts) and escaped keys included, at a fraction of the cost.
CacheStatus scanCacheStatus(std::string_view data);

// The status of a parsed cache; nothing stands for a file that did not parse
// as an object.
CacheStatus cacheStatusOf(const std::optional<json::object>& cache);

}  // namespace quorvane
