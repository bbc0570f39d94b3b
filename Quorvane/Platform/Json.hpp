#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// A JSON text read in pieces: each call puts the bytes from `offset` on into
// `buffer` and gives how many (0 at the end of the text, -1 on an error). A
// large file is thus gone through with a small buffer, as often as needed,
// instead of being held whole.
using JsonTextReader =
    std::function<std::ptrdiff_t(std::uint64_t offset, char* buffer, std::size_t capacity)>;

// Reads `text` (which must outlive the reader), at most `pieceSize` bytes at a time.
JsonTextReader jsonTextReader(std::string_view text, std::size_t pieceSize = std::size_t(-1));

// How far a streaming parser went through a text (feedJson).
struct JsonFeed {
    // Just past the bytes the parser took.
    std::uint64_t end = 0;
    bool readFailed = false;
    // Something other than white space followed the value.
    bool trailing = false;
    json::error_code error;
};

// The size of the pieces a streamed read hands the parser.
inline constexpr std::size_t kJsonPieceSize = 64 * 1024;

// How much of `piece` the parser may take while more of the text follows:
// all of it but a UTF-8 character, an escape or a surrogate pair of escapes
// that its end cuts, which go with the next piece. Boost.JSON 1.81 (Debian
// 12's) overruns its 4 KiB buffer when it resumes a string inside a
// character that comes out longer than the bytes left of it, with 4 KiB more
// of that string to read; handed whole characters and escapes, it never
// resumes inside one. The piece must start where no escape is under way.
std::size_t jsonPieceEnd(std::string_view piece);

// Hands `reader`'s text from `offset` on to `parser`, a buffer at a time,
// until the text ends, the parser fails or its handler stops it, or, when
// `untilValueEnds`, the parser has a whole value. A handler with
// `on_piece(data, size, offset)` is told of each piece before the parser
// takes it, so that it can tell where in the text a value it is handed lies. (Instantiated where the
// handler is, with boost/json/basic_parser_impl.hpp.)
template <typename Handler>
JsonFeed feedJson(json::basic_parser<Handler>& parser, const JsonTextReader& reader, std::uint64_t offset,
                  bool untilValueEnds) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kJsonPieceSize);
    JsonFeed feed;
    feed.end = offset;
    // Read but not handed over yet (jsonPieceEnd), at the buffer's start.
    std::size_t held = 0;
    for (;;) {
        const std::ptrdiff_t got = reader(feed.end + held, buffer.get() + held, kJsonPieceSize - held);
        if (got < 0) {
            feed.readFailed = true;
            return feed;
        }
        const std::size_t size = held + static_cast<std::size_t>(got);
        if (size == 0) {
            parser.write_some(false, buffer.get(), 0, feed.error);
            return feed;
        }
        // At the end of the text what is left goes as it is.
        const std::size_t handed = got == 0 ? size : jsonPieceEnd({buffer.get(), size});
        if (handed > 0) {
            if constexpr (requires(Handler& handler) { handler.on_piece(buffer.get(), handed, feed.end); }) {
                parser.handler().on_piece(buffer.get(), handed, feed.end);
            }
            const std::size_t used = parser.write_some(true, buffer.get(), handed, feed.error);
            feed.end += used;
            if (feed.error || (untilValueEnds && parser.done())) {
                return feed;
            }
            if (used < handed) {
                feed.trailing = true;
                return feed;
            }
        }
        held = size - handed;
        std::memmove(buffer.get(), buffer.get() + handed, held);
    }
}

// Whether the whole text fed was one JSON value, as parseJson would take it.
template <typename Handler>
bool isWholeJson(const json::basic_parser<Handler>& parser, const JsonFeed& feed) {
    return !feed.error && !feed.readFailed && !feed.trailing && parser.done();
}

// The parse options of every reading of ours, streamed or not.
json::parse_options jsonParseOptions();

// The top of a JSON object text, read in one validating pass without
// building the document, for a reader that needs a few of its first-level
// values from a large file: the same answers as parseJson and the parsed
// object's fields, duplicate keys (the last one holds) and escaped keys included.
struct JsonTopFields {
    // The text parses as parseJson would and is an object.
    bool isObject = false;
    // That object has no key at all.
    bool isEmpty = false;
    // One for each key asked, in that order: the value the parsed object has
    // under it, or nothing. A list or an object is told by its kind alone,
    // as an empty one.
    std::vector<std::optional<json::value>> values;
};
JsonTopFields scanJsonTopFields(const JsonTextReader& text, std::span<const std::string_view> keys);
JsonTopFields scanJsonTopFields(std::string_view text, std::span<const std::string_view> keys);

// The `ordinal`-th object of a JSON text in document order (0 the top-level
// one, if the text is an object), parsed as parseJson parses it. Only the text
// up to that object's end is read, and the text before the object is taken as
// valid JSON already checked by the caller. Nothing when the text has no such object.
std::optional<json::object> parseJsonObjectAt(const JsonTextReader& text, std::size_t ordinal);
// The object whose text starts at byte `offset` (its "{"), parsed as parseJson
// parses it; only the text up to its end is read. Nothing when no object
// starts there or its text is not valid.
std::optional<json::object> parseJsonObjectFrom(const JsonTextReader& text, std::uint64_t offset);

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
