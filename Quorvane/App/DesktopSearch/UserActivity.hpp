#pragma once

#include <optional>
#include <string>

namespace quorvane {

// The activity type of a chosen desktop-search result, and the key under which
// it carries the result's unique identifier.
inline constexpr const char* kSearchableItemActionType = "app.quorvane.searchable-item-action";
inline constexpr const char* kSearchableItemIdentifierKey = "app.quorvane.searchable-item-identifier";

// What the desktop hands the application when the user picks one of its
// search results.
struct UserActivity {
    std::string activityType;
    // The value stored under kSearchableItemIdentifierKey, when it is a string.
    std::optional<std::string> itemIdentifier;
    std::optional<std::string> webpageURL;
};

}  // namespace quorvane
