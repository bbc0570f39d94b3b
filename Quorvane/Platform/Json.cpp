#include "Platform/Json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace quorvane {

std::optional<json::value> parseJson(std::string_view text, json::storage_ptr storage) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::stream_parser parser(json::storage_ptr(), options);
    parser.reset(std::move(storage));
    boost::system::error_code error;
    parser.write(text.data(), text.size(), error);
    if (error) {
        return std::nullopt;
    }
    parser.finish(error);
    if (error || !parser.done()) {
        return std::nullopt;
    }
    return parser.release();
}

std::string serializeJson(const json::value& value) {
    return json::serialize(value);
}

std::string serializeJson(const json::object& object) {
    return json::serialize(object);
}

bool isJsonEncodable(const json::object& object) {
    for (const auto& entry : object) {
        if (!isJsonEncodable(entry.value())) {
            return false;
        }
    }
    return true;
}

bool isJsonEncodable(const json::value& root) {
    std::vector<const json::value*> pending{&root};
    while (!pending.empty()) {
        const json::value* value = pending.back();
        pending.pop_back();
        switch (value->kind()) {
            case json::kind::double_:
                if (!std::isfinite(value->get_double())) {
                    return false;
                }
                break;
            case json::kind::array:
                for (const auto& element : value->get_array()) {
                    pending.push_back(&element);
                }
                break;
            case json::kind::object:
                for (const auto& entry : value->get_object()) {
                    pending.push_back(&entry.value());
                }
                break;
            default:
                break;
        }
    }
    return true;
}

const json::value* jsonField(const json::object& object, std::string_view key) {
    return object.if_contains(key);
}

std::optional<std::string> jsonString(const json::value* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const auto& s = value->get_string();
    return std::string(s.data(), s.size());
}

std::optional<bool> jsonBool(const json::value* value) {
    if (value == nullptr || !value->is_bool()) {
        return std::nullopt;
    }
    return value->get_bool();
}

std::optional<std::int64_t> wholeNumberToInt64(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) {
        return std::nullopt;
    }
    // -2^63 is representable exactly; 2^63 is the first double beyond int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (value < -kLimit || value >= kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> jsonInt(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->kind()) {
        case json::kind::int64:
            return value->get_int64();
        case json::kind::uint64:
            if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value->get_uint64());
        case json::kind::double_:
            return wholeNumberToInt64(value->get_double());
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> jsonLenientInt(const json::value* value) {
    if (value != nullptr && value->is_double()) {
        return wholeNumberToInt64(std::trunc(value->get_double()));
    }
    return jsonInt(value);
}

std::optional<double> jsonNumber(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->kind()) {
        case json::kind::int64:
            return static_cast<double>(value->get_int64());
        case json::kind::uint64:
            return static_cast<double>(value->get_uint64());
        case json::kind::double_:
            return value->get_double();
        default:
            return std::nullopt;
    }
}

const json::object* jsonObject(const json::value* value) {
    return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

const json::array* jsonArray(const json::value* value) {
    return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

const json::array* jsonObjectArray(const json::value* value) {
    const json::array* array = jsonArray(value);
    if (array == nullptr) {
        return nullptr;
    }
    for (const auto& element : *array) {
        if (!element.is_object()) {
            return nullptr;
        }
    }
    return array;
}

std::optional<std::vector<std::string>> jsonStringArray(const json::value* value) {
    const json::array* array = jsonArray(value);
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    result.reserve(array->size());
    for (const auto& element : *array) {
        auto text = jsonString(&element);
        if (!text) {
            return std::nullopt;
        }
        result.push_back(std::move(*text));
    }
    return result;
}

std::optional<std::vector<std::int64_t>> jsonIntArray(const json::value* value) {
    const json::array* array = jsonArray(value);
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::int64_t> result;
    result.reserve(array->size());
    for (const auto& element : *array) {
        auto number = jsonInt(&element);
        if (!number) {
            return std::nullopt;
        }
        result.push_back(*number);
    }
    return result;
}

std::size_t jsonNestingDepth(const json::value& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json::value*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        if (const json::object* object = current->if_object()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto& entry : *object) {
                pending.emplace_back(&entry.value(), depth + 1);
            }
        } else if (const json::array* array = current->if_array()) {
            deepest = std::max(deepest, depth + 1);
            for (const json::value& element : *array) {
                pending.emplace_back(&element, depth + 1);
            }
        }
    }
    return deepest;
}

}  // namespace quorvane
