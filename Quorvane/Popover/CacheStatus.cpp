#include "Popover/CacheStatus.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorvane {

namespace {

// Follows the top-level object's keys and keeps the last value of the status
// key; everything else is only validated.
class StatusHandler : public JsonScanHandler<StatusHandler> {
  public:
    bool topIsObject = false;
    bool topIsEmpty = true;
    CacheStatus::Shape valueShape = CacheStatus::Shape::noKey;
    std::string status;

    bool on_object_begin(json::error_code&) {
        if (depth_ == 0) {
            topIsObject = true;
        } else {
            valueStarts();
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t size, json::error_code&) {
        --depth_;
        if (depth_ == 0) {
            topIsEmpty = size == 0;
        }
        return true;
    }
    bool on_array_begin(json::error_code&) {
        valueStarts();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            key_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            key_.append(last.data(), last.size());
            atStatusKey_ = key_ == kPermissionStatusKey;
            key_.clear();
        }
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1 && atStatusKey_) {
            if (!inStatus_) {
                status.clear();
                inStatus_ = true;
            }
            status.append(part.data(), part.size());
        }
        return true;
    }
    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ == 1 && atStatusKey_) {
            if (!inStatus_) {
                status.clear();
            }
            status.append(last.data(), last.size());
            inStatus_ = false;
            atStatusKey_ = false;
            valueShape = CacheStatus::Shape::text;
        }
        return true;
    }

  private:
    friend JsonScanHandler;

    // A value that is not a string began: when it is the status key's, the
    // status is not a text (unless a later duplicate key says otherwise).
    void valueStarts() {
        if (depth_ == 1 && atStatusKey_) {
            valueShape = CacheStatus::Shape::notText;
            atStatusKey_ = false;
        }
    }
    bool scalar() {
        valueStarts();
        return true;
    }

    int depth_ = 0;
    std::string key_;
    bool atStatusKey_ = false;
    bool inStatus_ = false;
};

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

CacheStatus scanCacheStatus(std::string_view data) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<StatusHandler> parser(options);
    json::error_code error;
    const std::size_t used = parser.write_some(false, data.data(), data.size(), error);
    const bool onlySpaceAfter = std::all_of(
        data.begin() + static_cast<std::ptrdiff_t>(std::min(used, data.size())), data.end(), isJsonSpace);
    const StatusHandler& handler = parser.handler();
    CacheStatus result;
    if (error || !parser.done() || !onlySpaceAfter || !handler.topIsObject) {
        return result;
    }
    if (handler.topIsEmpty) {
        result.shape = CacheStatus::Shape::emptyObject;
        return result;
    }
    result.shape = handler.valueShape;
    if (result.shape == CacheStatus::Shape::text) {
        result.status = handler.status;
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
