#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

namespace json = boost::json;

// Parses any JSON value, fragments included. Nothing for invalid JSON,
// invalid UTF-8, trailing garbage, or nesting deeper than kJsonMaxDepth.
// `storage` holds the result (default: the heap); a large document that is
// read once and dropped parses several times faster into a monotonic arena.
std::optional<json::value> parseJson(std::string_view text, json::storage_ptr storage = {});

// Compact JSON, object keys in their insertion order.
std::string serializeJson(const json::value& value);
std::string serializeJson(const json::object& object);

// False when the value holds something JSON cannot express (a NaN or an infinity).
bool isJsonEncodable(const json::value& value);
bool isJsonEncodable(const json::object& object);

inline constexpr std::size_t kJsonMaxDepth = 4096;

// The part of a streaming handler (for json::basic_parser) that goes through
// a document without keeping it: no limits of its own, nothing done at the
// document's edges, for comments or for pieces of numbers, and every number,
// boolean and null handed to `Derived::scalar()` (a friend of this base).
template <typename Derived>
class JsonScanHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return self().scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return self().scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return self().scalar(); }
    bool on_bool(bool, json::error_code&) { return self().scalar(); }
    bool on_null(json::error_code&) { return self().scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// Typed reading of values from container files and messages: a value counts
// only when it has the expected JSON type, otherwise it is absent.
//  - strings: JSON strings only;
//  - booleans: true and false only (never numbers);
//  - integers: any number whose value is whole and fits int64 (3.0 reads as 3;
//    3.5 and numbers beyond int64 are absent);
//  - arrays of T: every element must read as T;
//  - objects: JSON objects.
const json::value* jsonField(const json::object& object, std::string_view key);

std::optional<std::string> jsonString(const json::value* value);
std::optional<bool> jsonBool(const json::value* value);
std::optional<std::int64_t> jsonInt(const json::value* value);
std::optional<double> jsonNumber(const json::value* value);
const json::object* jsonObject(const json::value* value);
const json::array* jsonArray(const json::value* value);
// An array whose every element is an object, else nothing.
const json::array* jsonObjectArray(const json::value* value);
std::optional<std::vector<std::string>> jsonStringArray(const json::value* value);
std::optional<std::vector<std::int64_t>> jsonIntArray(const json::value* value);

inline std::optional<std::string> jsonString(const json::object& o, std::string_view key) {
    return jsonString(jsonField(o, key));
}
inline std::optional<bool> jsonBool(const json::object& o, std::string_view key) {
    return jsonBool(jsonField(o, key));
}
inline std::optional<std::int64_t> jsonInt(const json::object& o, std::string_view key) {
    return jsonInt(jsonField(o, key));
}
inline std::optional<double> jsonNumber(const json::object& o, std::string_view key) {
    return jsonNumber(jsonField(o, key));
}
inline const json::object* jsonObject(const json::object& o, std::string_view key) {
    return jsonObject(jsonField(o, key));
}
inline const json::array* jsonArray(const json::object& o, std::string_view key) {
    return jsonArray(jsonField(o, key));
}
inline const json::array* jsonObjectArray(const json::object& o, std::string_view key) {
    return jsonObjectArray(jsonField(o, key));
}
inline std::optional<std::vector<std::string>> jsonStringArray(const json::object& o, std::string_view key) {
    return jsonStringArray(jsonField(o, key));
}

// A whole double that fits int64, else nothing. Never casts an out-of-range value.
std::optional<std::int64_t> wholeNumberToInt64(double value);

// The extension's integer message parameters are read more leniently: any
// number counts, a fractional one truncated toward zero (1.9 reads as 1, -1.9
// as -1); a number that is not finite or lies outside int64 once truncated is
// absent, and so is every value that is not a number (booleans included).
std::optional<std::int64_t> jsonLenientInt(const json::value* value);

inline std::optional<std::int64_t> jsonLenientInt(const json::object& o, std::string_view key) {
    return jsonLenientInt(jsonField(o, key));
}

// How deeply arrays and objects nest in the value: 0 for a scalar, 1 for
// an empty object. Counted without recursion, so any depth is safe.
std::size_t jsonNestingDepth(const json::value& value);

}  // namespace quorvane
