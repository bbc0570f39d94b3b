/*
 * Maps each change type to its text name and back, the reverse lookup trying every type through
 * the forward map, and turns a change into the JSON object of a change event.
 */
#include "Sync/BookmarkChange.hpp"

namespace quorvane {

std::string_view BookmarkChange::typeName(ChangeType type) {
    switch (type) {
        case ChangeType::created:
            return "created";
        case ChangeType::removed:
            return "removed";
        case ChangeType::updated:
            return "updated";
        case ChangeType::moved:
            return "moved";
    }
    // Reached only by a value outside the four enumerators.
    return "";
}

std::optional<BookmarkChange::ChangeType> BookmarkChange::typeFromName(std::string_view name) {
    for (ChangeType type :
         {ChangeType::created, ChangeType::removed, ChangeType::updated, ChangeType::moved}) {
        // The match is exact and case-sensitive, so "Created" gives nullopt.
        if (typeName(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

json::object BookmarkChange::dictionary() const {
    json::object event;
    event["type"] = typeName(type);
    event["id"] = id;
    event["nodeType"] = nodeType;
    if (title) {
        event["title"] = *title;
    }
    if (url) {
        event["url"] = *url;
    }
    if (parentId) {
        event["parentId"] = *parentId;
    }
    if (index) {
        event["index"] = *index;
    }
    return event;
}

}  // namespace quorvane
