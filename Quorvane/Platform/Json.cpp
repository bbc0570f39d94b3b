/*
 * Parses and inspects JSON with Boost.JSON's push parser, through three handlers. ValueHandler
 * builds a whole value, TopFieldsHandler keeps only asked keys of the top-level object, and
 * ObjectFinder stops where a given object begins. Numbers with a fraction or an exponent are read
 * again from their text by exactDouble, so every path yields the same doubles. Streamed text comes
 * through a JsonTextReader callback and feedJson; jsonPieceEnd trims a piece so that no character
 * or escape is split across two pieces. The remaining functions turn a possibly null value pointer
 * into an optional C++ value, failing on any mismatch of kind.
 */
#include "Platform/Json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

// Boost.JSON's reading of numbers with a fraction or an exponent is not
// correctly rounded (about one in ten with 13 to 17 digits comes back one unit
// in the last place off), so every rewrite of a file would shift them again.
// They are read from their own text instead, which std::from_chars rounds
// correctly; beyond the range of a double the parser's own infinity or zero stands.
double exactDouble(double parsed, std::string_view text) {
    double exact = 0;
    // from_chars reports result_out_of_range for a text such as 1e400. The whole text must also be
    // consumed, otherwise the parser's own value is returned.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
    return error == std::errc() && end == text.data() + text.size() ? exact : parsed;
}

// Builds the value as Boost.JSON's own parser does, except for numbers with a
// fraction or an exponent (exactDouble).
class ValueHandler {
  public:
    // The parser reads these limits from the handler; tying them to the container limits means no
    // string, array or object is rejected earlier than the containers require.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // Must be reset with a storage before parsing, as parseJson and parseJsonObjectFrom do, and
    // released once the parser is done.
    json::value_stack stack;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    // push_object and push_array gather the n elements pushed since the container began into one
    // value on the stack.
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    // push_chars buffers a piece of a key or a string, and the following push_key or push_string
    // joins it with the last piece.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    // A number's text comes in parts only when it spans two writes.
    bool on_number_part(json::string_view s, json::error_code&) {
        // Only on_double needs the number's text, so integers discard what was gathered.
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number_.clear();
        stack.push_uint64(u);
        return true;
    }
    // With the whole number in one write, say 0.1, last holds all of it and number_ stays empty;
    // otherwise the earlier parts are joined with last.
    bool on_double(double parsed, json::string_view last, json::error_code&) {
        std::string_view text(last.data(), last.size());
        if (!number_.empty()) {
            number_.append(last.data(), last.size());
            text = number_;
        }
        stack.push_double(exactDouble(parsed, text));
        number_.clear();
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    std::string number_;
};

// Keeps the last value of each asked key of the top-level object; everything
// else is only validated.
class TopFieldsHandler : public JsonScanHandler<TopFieldsHandler> {
  public:
    // values holds one optional per key, in the order of the keys. The span is kept, so the keys
    // must outlive the handler.
    explicit TopFieldsHandler(std::span<const std::string_view> keys) : values(keys.size()), keys_(keys) {}

    bool topIsObject = false;
    bool topIsEmpty = false;
    std::vector<std::optional<json::value>> values;

    // depth_ is 0 outside the top-level value and 1 directly inside the top-level object. A nested
    // object under an asked key is recorded as an empty object: take clears asked_, so nothing
    // inside it is kept.
    bool on_object_begin(json::error_code&) {
        if (depth_ == 0) {
            topIsObject = true;
        } else if (taking()) {
            take(json::object());
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t size, json::error_code&) {
        if (--depth_ == 0) {
            // size counts the members of the top-level object, so an object of only unasked keys
            // is not empty.
            topIsEmpty = size == 0;
        }
        return true;
    }
    // A top-level array is never an object and takes nothing, since depth_ reaches 1 only inside
    // it; an array under an asked key is recorded empty, like an object.
    bool on_array_begin(json::error_code&) {
        if (taking()) {
            take(json::array());
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            text_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        // Only keys of the top-level object are matched; nested keys are skipped without touching
        // text_. A repeated key is asked again, so its later value overwrites the earlier one.
        if (depth_ == 1) {
            text_.append(last.data(), last.size());
            // A linear search, since only a few keys are expected to be asked.
            const auto found = std::find(keys_.begin(), keys_.end(), text_);
            asked_ = found != keys_.end() ? found - keys_.begin() : -1;
            text_.clear();
        }
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        // text_ collects a key, a string or a number only one at a time, so one buffer serves all
        // three.
        if (taking()) {
            text_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (taking()) {
            text_.append(last.data(), last.size());
            take(json::string(text_));
            text_.clear();
        }
        return true;
    }
    // Parts are gathered only for an asked value; otherwise text_ stays empty and is never
    // cleared.
    bool on_number_part(json::string_view part, json::error_code&) {
        if (taking()) {
            text_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
        if (taking()) {
            take(value);
            text_.clear();
        }
        return true;
    }
    bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
        if (taking()) {
            take(value);
            text_.clear();
        }
        return true;
    }
    // The gathered parts and the last piece make up the number's full text, which exactDouble
    // parses again.
    bool on_double(double parsed, json::string_view last, json::error_code&) {
        if (taking()) {
            text_.append(last.data(), last.size());
            take(exactDouble(parsed, text_));
            text_.clear();
        }
        return true;
    }
    bool on_bool(bool value, json::error_code&) {
        if (taking()) {
            take(value);
        }
        return true;
    }
    bool on_null(json::error_code&) {
        if (taking()) {
            take(nullptr);
        }
        return true;
    }

  private:
    // Whether the value that starts belongs to an asked key of the top level.
    bool taking() const { return depth_ == 1 && asked_ >= 0; }
    // Clearing asked_ means only the value right after an asked key is taken, never a later one at
    // the same depth.
    void take(json::value value) {
        values[static_cast<std::size_t>(asked_)] = std::move(value);
        asked_ = -1;
    }

    std::span<const std::string_view> keys_;
    int depth_ = 0;
    std::ptrdiff_t asked_ = -1;
    // The key, text or number being read in pieces.
    std::string text_;
};

// Stops the parser where the `ordinal`-th object begins.
class ObjectFinder : public JsonScanHandler<ObjectFinder> {
  public:
    // ordinal counts objects by their opening brace in document order, from 0. With ordinal 2, the
    // first two objects count remaining_ down to 0, and the third stops the parser.
    explicit ObjectFinder(std::size_t ordinal) : remaining_(ordinal) {}

    bool found = false;

    bool on_object_begin(json::error_code& error) {
        if (remaining_-- == 0) {
            found = true;
            // The error only makes the parser stop at this brace; callers check found rather than
            // the error.
            error = json::error::extra_data;
            return false;
        }
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }

  private:
    // The friendship lets the base handler reach scalar, which lets parsing go on after every
    // scalar.
    friend JsonScanHandler;
    bool scalar() { return true; }

    std::size_t remaining_;
};

}  // namespace

// Only the depth limit differs from the defaults, so comments, trailing commas and invalid UTF-8
// stay refused.
json::parse_options jsonParseOptions() {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    return options;
}

// Any failure gives nullopt without details: a syntax error, trailing text (used short of the
// size) or a text that ends inside a value (the parser not done). The value is built in storage.
std::optional<json::value> parseJson(std::string_view text, json::storage_ptr storage) {
    json::basic_parser<ValueHandler> parser(jsonParseOptions());
    parser.handler().stack.reset(std::move(storage));
    boost::system::error_code error;
    // The whole text in one call: the parser never stops inside a string to
    // go on with a later piece, so the overrun that streamed reads must keep
    // clear of (jsonPieceEnd) cannot happen here, whatever the text holds.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    if (error || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().stack.release();
}

// The reader keeps a view of text, which must outlive it. Each call copies at most pieceSize bytes
// and returns 0 at the end: with 10 bytes, pieceSize 4 and offset 8, it copies 2.
JsonTextReader jsonTextReader(std::string_view text, std::size_t pieceSize) {
    return [text, pieceSize](std::uint64_t offset, char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        if (offset >= text.size()) {
            return 0;
        }
        const std::size_t count =
            std::min({pieceSize, capacity, text.size() - static_cast<std::size_t>(offset)});
        std::memcpy(buffer, text.data() + offset, count);
        return static_cast<std::ptrdiff_t>(count);
    };
}

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the backslash at `at` starts an escape: of a run of backslashes
// every other one does, the first included, when no escape is under way
// where `text` starts.
bool startsEscape(std::string_view text, std::size_t at) {
    std::size_t run = 1;
    while (run <= at && text[at - run] == '\\') {
        ++run;
    }
    return run % 2 == 1;
}

}  // namespace

// Returns how much of the piece can be handed to the parser, leaving a cut UTF-8 character, escape
// or high surrogate for the next piece. The length is unchanged when nothing is cut.
std::size_t jsonPieceEnd(std::string_view piece) {
    std::size_t end = piece.size();
    // A UTF-8 character cut: its first byte lies among the last three.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, end); ++back) {
        // Continuation bytes are stepped over until a leading byte gives the character's length. A
        // piece ending in E2 82 finds E2 two bytes back, a three-byte lead, so both bytes are held
        // back.
        const auto byte = static_cast<unsigned char>(piece[end - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) {
            end -= back;
        }
        break;
    }
    // An escape cut: its backslash alone, or with "u" and fewer than four hex digits.
    std::size_t digits = 0;
    while (digits < 3 && digits < end && isHexDigit(piece[end - 1 - digits])) {
        ++digits;
    }
    if (end >= digits + 2 && piece[end - 1 - digits] == 'u' && piece[end - 2 - digits] == '\\' &&
        startsEscape(piece, end - 2 - digits)) {
        end -= digits + 2;
    } else if (end >= 1 && piece[end - 1] == '\\' && startsEscape(piece, end - 1)) {
        end -= 1;
    }
    // The first of a surrogate pair, whose second is yet to come.
    if (end >= 6 && piece[end - 6] == '\\' && piece[end - 5] == 'u' && startsEscape(piece, end - 6)) {
        unsigned unit = 0;
        const char* digitsEnd = piece.data() + end;
        // Base 16 over exactly the four characters after the u; anything but four hex digits
        // leaves the piece as it is.
        const auto [stop, error] = std::from_chars(digitsEnd - 4, digitsEnd, unit, 16);
        if (error == std::errc() && stop == digitsEnd && unit >= 0xD800 && unit <= 0xDBFF) {
            end -= 6;
        }
    }
    return end;
}

// Any error, a truncated text or a top-level value that is not an object gives isObject false and
// one empty optional per key. Partly gathered values are discarded.
JsonTopFields scanJsonTopFields(const JsonTextReader& text, std::span<const std::string_view> keys) {
    json::basic_parser<TopFieldsHandler> parser(jsonParseOptions(), keys);
    const JsonFeed feed = feedJson(parser, text, 0, false);
    TopFieldsHandler& handler = parser.handler();
    JsonTopFields result;
    if (!isWholeJson(parser, feed) || !handler.topIsObject) {
        result.values.resize(keys.size());
        return result;
    }
    result.isObject = true;
    result.isEmpty = handler.topIsEmpty;
    result.values = std::move(handler.values);
    return result;
}

JsonTopFields scanJsonTopFields(std::string_view text, std::span<const std::string_view> keys) {
    return scanJsonTopFields(jsonTextReader(text), keys);
}

// Invalid UTF-8 is allowed only while searching; parseJsonObjectFrom parses the object with the
// default options. Nullopt when the text holds fewer than ordinal + 1 objects or a read fails.
std::optional<json::object> parseJsonObjectAt(const JsonTextReader& text, std::size_t ordinal) {
    json::parse_options options = jsonParseOptions();
    // The caller checked the text before the object; the object itself is
    // checked again as it is parsed.
    options.allow_invalid_utf8 = true;
    json::basic_parser<ObjectFinder> finder(options, ordinal);
    const JsonFeed found = feedJson(finder, text, 0, true);
    if (!finder.handler().found || found.readFailed) {
        return std::nullopt;
    }
    return parseJsonObjectFrom(text, found.end);
}

std::optional<json::object> parseJsonObjectFrom(const JsonTextReader& text, std::uint64_t offset) {
    json::basic_parser<ValueHandler> parser(jsonParseOptions());
    // Empty storage means the default memory resource.
    parser.handler().stack.reset({});
    const JsonFeed parsed = feedJson(parser, text, offset, true);
    if (parsed.error || parsed.readFailed || !parser.done()) {
        return std::nullopt;
    }
    json::value value = parser.handler().stack.release();
    // Nullopt as well when the value at offset is valid but not an object, such as an array.
    if (!value.is_object()) {
        return std::nullopt;
    }
    return std::move(value.get_object());
}

std::string serializeJson(const json::value& value) {
    return json::serialize(value);
}

std::string serializeJson(const json::object& object) {
    return json::serialize(object);
}

// Only member values are checked, since an object holds no number itself.
bool isJsonEncodable(const json::object& object) {
    for (const auto& entry : object) {
        if (!isJsonEncodable(entry.value())) {
            return false;
        }
    }
    return true;
}

// An explicit stack instead of recursion keeps deep values off the call stack, and the order of
// visits does not matter since any non-finite double fails the whole value.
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

// For example, 3.0 gives 3, while 2.5, NaN and 1e19 give nullopt.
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
            // A uint64 above the int64 maximum does not fit and gives nullopt.
            if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value->get_uint64());
        case json::kind::double_:
            // A double counts only when it is a whole number in range, such as 3.0.
            return wholeNumberToInt64(value->get_double());
        default:
            return std::nullopt;
    }
}

// Truncates toward zero before converting, so 2.9 gives 2 and -2.9 gives -2; NaN, infinities and
// out-of-range values still give nullopt.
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
            // Large integers can round when converted: 2^64 - 1 becomes 18446744073709551616.0.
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

// All or nothing: one element that is not an object gives null, while an empty array passes.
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

// One element that is not a string fails the whole array; an empty array gives an empty vector,
// not nullopt.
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

// Each element goes through jsonInt, so 3.0 counts as 3 but 3.5 fails the whole array.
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

// A scalar has depth 0, {} has 1 and {"a":[1]} has 2. An explicit stack avoids recursion on deep
// values.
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
