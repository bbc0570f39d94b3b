/*
 * Implements the starring operations as pure functions from the current file value to a new
 * metadata object. apply checks the operation type, then "folderId", then the one parameter that
 * type needs, and calls toggle, set or reorder. Toggle and set share changeStar, which rewrites
 * one entry and, on a fresh star, gets a place after the others from nextStarredOrder. Reordering
 * collects the starred entries, sorts them with starredFolderSortsBefore, moves one and renumbers
 * them all.
 */
#include "Sync/FolderMetadataOperations.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Text.hpp"
#include "Sync/StarredFolderOrder.hpp"

namespace quorvane {

namespace {

// An absent value or a non-object one, such as null or a list, reads as empty metadata, so the
// operations start from no entries instead of failing.
json::object objectOrEmpty(const std::optional<json::value>& value) {
    if (value && value->is_object()) {
        return value->get_object();
    }
    return {};
}

// An entry that is missing or not an object starts empty, so its old fields are lost and only the
// ones written here remain.
json::object entryOrEmpty(const json::object& metadata, std::string_view folderId) {
    auto found = metadata.find(folderId);
    if (found != metadata.end() && found->value().is_object()) {
        return found->value().get_object();
    }
    return {};
}

// Only a boolean true counts: a "starred" of 1 or "true" reads as not starred.
bool isStarred(const json::value& entry) {
    if (!entry.is_object()) {
        return false;
    }
    const json::value* starred = jsonField(entry.get_object(), "starred");
    return starred != nullptr && starred->is_bool() && starred->get_bool();
}

// Milliseconds since 1970 with their fraction, as the scripts write them.
double nowMilliseconds(const Clock& clock) {
    return clock.nowSeconds() * 1000.0;
}

// Sets the star (or flips it when `value` is nothing) and hands back the new state.
json::object changeStar(const std::optional<json::value>& current, std::string_view folderId,
                        std::optional<bool> value, const Clock& clock, bool* newState) {
    json::object metadata = objectOrEmpty(current);
    json::object entry = entryOrEmpty(metadata, folderId);
    const bool wasStarred = isStarred(entry);
    // With no value given the star flips: a starred entry becomes unstarred and an unstarred one
    // becomes starred.
    const bool starred = value.value_or(!wasStarred);
    entry["starred"] = starred;
    entry["dateModified"] = nowMilliseconds(clock);
    // Unstarring keeps the stale order; only starred entries are ever sorted.
    if (starred && !wasStarred) {
        // This is computed from the metadata before the new entry is stored.
        entry["starredOrder"] = FolderMetadataOperations::nextStarredOrder(metadata, folderId);
    }
    metadata[folderId] = std::move(entry);
    if (newState != nullptr) {
        *newState = starred;
    }
    return metadata;
}

// One starred entry as it is sorted. An entry without an integer "starredOrder" has no order, and
// one without "dateCreated" counts as created at 0.
struct StarredFolder {
    std::string id;
    std::string canonicalId;
    std::optional<std::int64_t> order;
    std::int64_t created = 0;
};

bool sortsBefore(const StarredFolder& a, const StarredFolder& b) {
    return starredFolderSortsBefore({a.order, a.created, a.canonicalId, a.id},
                                    {b.order, b.created, b.canonicalId, b.id});
}

}  // namespace

json::object FolderMetadataOperations::apply(std::string_view type, const json::object& operation,
                                             const std::optional<json::value>& current, const Clock& clock) {
    // The type is checked first, so an unknown type that also lacks folderId reports
    // unknownOperation.
    if (type != kToggleFolderStarred && type != kSetFolderStarred && type != kSetFolderStarredOrder) {
        throw MetadataOperationError::unknownOperation(type);
    }
    auto folderId = jsonString(operation, "folderId");
    if (!folderId) {
        throw MetadataOperationError::missingParameter("folderId");
    }
    if (type == kToggleFolderStarred) {
        return toggleFolderStarred(current, *folderId, clock).metadata;
    }
    if (type == kSetFolderStarred) {
        auto value = jsonBool(operation, "value");
        if (!value) {
            throw MetadataOperationError::missingParameter("value");
        }
        return setFolderStarred(current, *folderId, *value, clock);
    }
    // Huge and fractional numbers are absent here, never cast.
    auto newIndex = jsonInt(operation, "newIndex");
    if (!newIndex) {
        throw MetadataOperationError::missingParameter("newIndex");
    }
    return reorderStarredFolders(objectOrEmpty(current), *folderId, *newIndex, clock);
}

FolderMetadataOperations::ToggleResult FolderMetadataOperations::toggleFolderStarred(
    const std::optional<json::value>& current, std::string_view folderId, const Clock& clock) {
    ToggleResult result;
    result.metadata = changeStar(current, folderId, std::nullopt, clock, &result.starred);
    return result;
}

json::object FolderMetadataOperations::setFolderStarred(const std::optional<json::value>& current,
                                                        std::string_view folderId, bool value,
                                                        const Clock& clock) {
    return changeStar(current, folderId, value, clock, nullptr);
}

std::int64_t FolderMetadataOperations::nextStarredOrder(const json::object& metadata,
                                                        std::string_view folderId) {
    std::optional<std::int64_t> largest;
    for (const auto& [key, entry] : metadata) {
        // The folder's own key is skipped, so a stale order left from an earlier star cannot push
        // its new place further back.
        if (textEquals(key, folderId) || !isStarred(entry)) {
            continue;
        }
        auto order = jsonInt(jsonField(entry.get_object(), "starredOrder"));
        // Entries without an integer order are ignored. For example, other orders 2 and 5 give 6,
        // and no orders give 0.
        if (order && (!largest || *order > *largest)) {
            largest = order;
        }
    }
    if (!largest) {
        return 0;
    }
    // At the largest int64 the order stays put instead of overflowing, so two folders can then
    // share it.
    return *largest == std::numeric_limits<std::int64_t>::max() ? *largest : *largest + 1;
}

json::object FolderMetadataOperations::reorderStarredFolders(const json::object& metadata,
                                                             std::string_view folderId, std::int64_t newIndex,
                                                             const Clock& clock) {
    std::vector<StarredFolder> starred;
    for (const auto& [key, entry] : metadata) {
        if (!isStarred(entry)) {
            continue;
        }
        const json::object& fields = entry.get_object();
        starred.push_back(StarredFolder{std::string(key), canonicalForm(key),
                                        jsonInt(jsonField(fields, "starredOrder")),
                                        jsonInt(jsonField(fields, "dateCreated")).value_or(0)});
    }
    std::sort(starred.begin(), starred.end(), sortsBefore);

    auto moving = std::find_if(starred.begin(), starred.end(),
                               [&](const StarredFolder& folder) { return textEquals(folder.id, folderId); });
    // A folder that is not starred, or not present, returns the input unchanged, with no new
    // dateModified.
    if (moving == starred.end()) {
        return metadata;
    }
    StarredFolder folder = std::move(*moving);
    starred.erase(moving);
    // count is taken after the removal, so the position ranges from 0 to count. With four starred
    // folders, newIndex 10 puts the folder last at 3, and -2 puts it first.
    const auto count = static_cast<std::int64_t>(starred.size());
    const std::int64_t position = std::clamp<std::int64_t>(newIndex, 0, count);
    starred.insert(starred.begin() + position, std::move(folder));

    const double timestamp = nowMilliseconds(clock);
    json::object result = metadata;
    // Every starred entry is renumbered, not only the moved one, so gaps and duplicate orders
    // disappear and all entries share one timestamp. as_object always meets an object here,
    // because isStarred passes only objects.
    for (size_t i = 0; i < starred.size(); ++i) {
        json::object& entry = result[starred[i].id].as_object();
        entry["starredOrder"] = static_cast<std::int64_t>(i);
        entry["dateModified"] = timestamp;
    }
    return result;
}

}  // namespace quorvane
