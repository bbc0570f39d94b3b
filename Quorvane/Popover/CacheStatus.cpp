/*
 * Classifies what the bookmark cache says about the permission into one of five shapes. The input
 * is either raw bytes, scanned for the one top-level key without building the document, or an
 * already parsed object. Both paths end in statusOf, so the same content gives the same answer
 * either way.
 */
#include "Popover/CacheStatus.hpp"

namespace quorvane {

namespace {

// One classification for both readings: an object's emptiness and its
// "permissionStatus" value, or its absence.
CacheStatus statusOf(bool empty, const json::value* value) {
    CacheStatus result;
    // Emptiness is tested first, so an empty object is emptyObject and never noKey.
    if (empty) {
        result.shape = CacheStatus::Shape::emptyObject;
    } else if (value == nullptr) {
        result.shape = CacheStatus::Shape::noKey;
    } else if (const json::string* text = value->if_string()) {
        result.shape = CacheStatus::Shape::text;
        result.status = std::string(text->data(), text->size());
    } else {
        result.shape = CacheStatus::Shape::notText;
    }
    return result;
}

}  // namespace

CacheStatus scanCacheStatus(std::string_view data) {
    static constexpr std::string_view keys[] = {kPermissionStatusKey};
    const JsonTopFields fields = scanJsonTopFields(data, keys);
    if (!fields.isObject) {
        // Not an object: the default value, shape notAnObject with an empty status.
        return {};
    }
    const std::optional<json::value>& value = fields.values[0];
    return statusOf(fields.isEmpty, value ? &*value : nullptr);
}

CacheStatus cacheStatusOf(const std::optional<json::object>& cache) {
    if (!cache) {
        return {};
    }
    return statusOf(cache->empty(), cache->if_contains(kPermissionStatusKey));
}

}  // namespace quorvane
