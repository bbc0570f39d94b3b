#include "Popover/CacheStatus.hpp"

namespace quorvane {

CacheStatus scanCacheStatus(std::string_view data) {
    static constexpr std::string_view keys[] = {kPermissionStatusKey};
    const JsonTopFields fields = scanJsonTopFields(data, keys);
    CacheStatus result;
    if (!fields.isObject) {
        return result;
    }
    const std::optional<json::value>& value = fields.values[0];
    if (fields.isEmpty) {
        result.shape = CacheStatus::Shape::emptyObject;
    } else if (!value) {
        result.shape = CacheStatus::Shape::noKey;
    } else if (const json::string* text = value->if_string()) {
        result.shape = CacheStatus::Shape::text;
        result.status = std::string(text->data(), text->size());
    } else {
        result.shape = CacheStatus::Shape::notText;
    }
    return result;
}

CacheStatus cacheStatusOf(const std::optional<json::object>& cache) {
    CacheStatus result;
    if (!cache) {
        return result;
    }
    if (cache->empty()) {
        result.shape = CacheStatus::Shape::emptyObject;
        return result;
    }
    const json::value* value = cache->if_contains(kPermissionStatusKey);
    if (value == nullptr) {
        result.shape = CacheStatus::Shape::noKey;
    } else if (const json::string* text = value->if_string()) {
        result.shape = CacheStatus::Shape::text;
        result.status = std::string(text->data(), text->size());
    } else {
        result.shape = CacheStatus::Shape::notText;
    }
    return result;
}

}  // namespace quorvane
