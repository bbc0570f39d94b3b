#include "Platform/XmlPropertyList.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/HugePages.hpp"
#include "Platform/UnicodeTranscoding.hpp"

namespace quorvane {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using OwnedNode = std::unique_ptr<void, PlistFree>;
template <typename T>
using Owned = std::unique_ptr<T, MallocFree>;

[[noreturn]] void fail(const char* detail) {
    throw PropertyListError(detail);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// libplist's own parser and its release of the tree recurse once per level, so
// too deep a document is refused before it is handed over. Tags inside
// comments or CDATA are counted too, which can only make the count larger.
void checkNesting(std::string_view xml) {
    std::size_t depth = 0;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        std::string_view rest = xml.substr(at + 1);
        bool closing = !rest.empty() && rest[0] == '/';
        if (closing) {
            rest.remove_prefix(1);
        }
        std::size_t nameLength = startsWith(rest, "array") ? 5 : startsWith(rest, "dict") ? 4 : 0;
        if (nameLength == 0 || rest.size() == nameLength) {
            continue;
        }
        char after = rest[nameLength];
        if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\n' && after != '\r') {
            continue;
        }
        if (closing) {
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        std::size_t end = rest.find('>');
        if (end == std::string_view::npos) {
            return;
        }
        if (end > 0 && rest[end - 1] == '/') {
            continue;
        }
        if (++depth > BinaryPropertyList::kMaxDepth) {
            fail("nested too deeply");
        }
    }
}

// libplist 2.2 keeps an integer's 64 bits and a private flag for values above
// INT64_MAX, which only its binary writer reveals: such a value is written as
// a 128-bit integer.
bool isLargeUnsignedNode(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    Owned<char> owned(bytes);
    return bytes != nullptr && length > 8 && static_cast<unsigned char>(bytes[8]) == 0x14;
}

void checkDepth(std::size_t depth) {
    if (depth >= BinaryPropertyList::kMaxDepth) {
        fail("nested too deeply");
    }
}

PlistBytes checkedText(const char* text, std::size_t length) {
    std::string_view view(text, length);
    if (!isValidUtf8(view)) {
        fail("text is not UTF-8");
    }
    return PlistBytes(view);
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads `count` ASCII digits at `at` into `value`.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (text.size() - at < count) {
        return false;
    }
    value = 0;
    for (std::size_t end = at + count; at < end; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

bool take(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// The characters an XML document may hold.
bool isXmlCharacter(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends character data as an XML reader hands it over: each character
// reference (&#90; or &#x5A;) and each of the five predefined entities
// (&lt; &gt; &amp; &quot; &apos;) stands for its character, once. False for
// a reference that is malformed or names a character a document may not hold,
// and for any other entity: only a declaration could give it a meaning.
bool appendDecodedText(std::string_view text, std::string& out) {
    for (;;) {
        const std::size_t ampersand = text.find('&');
        out.append(text.substr(0, ampersand));
        if (ampersand == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(ampersand + 1);
        const std::size_t semicolon = text.find(';');
        if (semicolon == std::string_view::npos) {
            return false;
        }
        std::string_view reference = text.substr(0, semicolon);
        text.remove_prefix(semicolon + 1);
        if (!reference.starts_with('#')) {
            static constexpr std::pair<std::string_view, char> kPredefined[] = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            const auto* entity = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                                              [&](const auto& known) { return known.first == reference; });
            if (entity == std::end(kPredefined)) {
                return false;
            }
            out += entity->second;
            continue;
        }
        reference.remove_prefix(1);
        const bool hexadecimal = reference.starts_with('x');
        if (hexadecimal) {
            reference.remove_prefix(1);
        }
        // Leading zeros are allowed, however many; a value too large for
        // any character fails the reading itself.
        std::uint32_t scalar = 0;
        const char* end = reference.data() + reference.size();
        const auto [stop, error] = std::from_chars(reference.data(), end, scalar, hexadecimal ? 16 : 10);
        if (error != std::errc() || stop != end || !isXmlCharacter(scalar)) {
            return false;
        }
        appendUtf8(scalar, out);
    }
}

constexpr std::chrono::sys_days kEpoch2001{std::chrono::year{2001} / std::chrono::January / 1};

// The text of a <date> element, its references decoded: YYYY-MM-DDTHH:MM:SSZ
// in UTC, where the seconds, the minutes and the hour may be left out
// (YYYY-MM-DDTHH:MMZ, YYYY-MM-DDTHHZ, YYYY-MM-DDZ), with white space around
// it. Seconds since 2001-01-01 00:00:00 UTC on the proleptic Gregorian
// calendar, or nothing for any other text and for a day or time that does not
// exist (year 0, February 30, hour 24, second 60). Text after the Z is refused
// rather than passed over: "...T07:08:09Z+05:00" or "...T07:08Z:09" names no
// one date, and reading the date before it could read another date than the
// writer meant and write that one back.
std::optional<double> dateFromText(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::size_t at = 0;
    if (!readDigits(text, at, 4, year) || !take(text, at, '-') || !readDigits(text, at, 2, month) ||
        !take(text, at, '-') || !readDigits(text, at, 2, day)) {
        return std::nullopt;
    }
    if (take(text, at, 'T')) {
        if (!readDigits(text, at, 2, hour)) {
            return std::nullopt;
        }
        if (take(text, at, ':')) {
            if (!readDigits(text, at, 2, minute)) {
                return std::nullopt;
            }
            if (take(text, at, ':') && !readDigits(text, at, 2, second)) {
                return std::nullopt;
            }
        }
    }
    if (!take(text, at, 'Z') || at != text.size()) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const auto days = (std::chrono::sys_days{date} - kEpoch2001).count();
    return static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// Writes `value` as `width` digits.
void putDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The date `seconds` after 2001-01-01 00:00:00 UTC, as the XML form writes it.
std::string_view dateText(std::uint32_t seconds, char (&out)[20]) {
    const std::chrono::year_month_day date{kEpoch2001 + std::chrono::days{static_cast<int>(seconds / 86400)}};
    const unsigned time = seconds % 86400;
    std::memcpy(out, "0000-00-00T00:00:00Z", 20);
    putDigits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    putDigits(out + 5, static_cast<unsigned>(date.month()), 2);
    putDigits(out + 8, static_cast<unsigned>(date.day()), 2);
    putDigits(out + 11, time / 3600, 2);
    putDigits(out + 14, time / 60 % 60, 2);
    putDigits(out + 17, time % 60, 2);
    return std::string_view(out, 20);
}

// libplist 2.2 hands a date over as 32-bit seconds since 2001, which only
// reach from 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z, and reads a date
// text it does not understand as some other date without a word. So the
// dates are read here, from the document's own text: before libplist parses
// the document, each <date> element is replaced by one that holds its
// position (as seconds after 2001-01-01, well inside what libplist hands
// over), and that position finds the date read here.
//
// The walk that finds the elements follows libplist's own tokenizer step by
// step (comments, CDATA sections, processing instructions, DOCTYPE, where a
// tag ends, and where the document ends for it), so that it replaces exactly
// the elements libplist reads as dates, however odd the document.
class XmlDates {
  public:
    explicit XmlDates(std::string_view xml) : xml_(xml) {
        // A document without the tag has no date elements and is parsed as it is.
        if (xml.find("<date") == std::string_view::npos) {
            return;
        }
        walked_ = walk();
        if (values_.empty()) {
            return;
        }
        append(xml_.substr(copied_));
        documentPages_.reset(nullptr, 0);
        if (document_.size() > UINT32_MAX || values_.size() > static_cast<std::size_t>(INT32_MAX)) {
            fail("file too large");
        }
    }

    // What libplist is to parse.
    std::string_view document() const { return values_.empty() ? xml_ : std::string_view(document_); }
    // Once it is parsed, the copy is no longer needed.
    void parsed() { document_ = std::string(); }

    // The date a date node of the parsed document stands for.
    double date(plist_t node) const {
        int32_t position = 0;
        int32_t micros = 0;
        plist_get_date_val(node, &position, &micros);
        // A date node the walk did not replace would mean the walk lost step
        // with libplist: its date cannot be trusted.
        if (!walked_ || position < 0 || static_cast<std::size_t>(position) >= values_.size() || micros != 0) {
            fail("malformed XML property list");
        }
        const double seconds = values_[static_cast<std::size_t>(position)];
        if (std::isnan(seconds)) {
            fail("a date is not of the form YYYY-MM-DDTHH:MM:SSZ with a day and time that exist");
        }
        return seconds;
    }

  private:
    static constexpr std::size_t npos = std::string_view::npos;

    // Walks the document as libplist's parser does. False when it meets
    // something libplist refuses: libplist then fails the document, unless
    // the walk strayed from it, which date() refuses to trust.
    bool walk() {
        // libplist's list of open plist, dict and array elements, and its
        // current parent and its ancestors.
        std::size_t openElements = 0;
        std::size_t parents = 0;
        bool haveRoot = false;
        while (at_ < xml_.size()) {
            skipSpace();
            if (at_ >= xml_.size()) {
                break;
            }
            if (xml_[at_] != '<') {
                return false;
            }
            const std::size_t start = at_;
            if (++at_ >= xml_.size()) {
                return false;
            }
            if (xml_[at_] == '?') {
                findString("?>", true);
                if (!takeString("?>")) {
                    return false;
                }
                continue;
            }
            if (xml_[at_] == '!') {
                if (!skipSpecial()) {
                    return false;
                }
                continue;
            }
            const std::size_t nameStart = at_;
            findNext(" \r\n\t<>", false);
            if (at_ >= xml_.size()) {
                return false;
            }
            std::string_view name = xml_.substr(nameStart, at_ - nameStart);
            const std::size_t nameLength = name.size();
            if (xml_[at_] != '>') {
                findNext("<>", true);
            }
            if (at_ >= xml_.size() || xml_[at_] != '>') {
                return false;
            }
            const bool empty = xml_[at_ - 1] == '/';
            if (empty) {
                name = name.substr(0, std::min(name.size(), at_ - nameStart - 1));
            }
            ++at_;
            if (name == "plist") {
                if (openElements == 0 && haveRoot) {
                    return true;
                }
                if (empty) {
                    return false;
                }
                ++openElements;
                continue;
            }
            if (name == "/plist") {
                openElements -= openElements > 0 ? 1 : 0;
                continue;
            }
            if (name == "dict" || name == "array") {
                if (!haveRoot) {
                    haveRoot = true;
                    parents = 1;
                } else if (!empty) {
                    ++parents;
                }
                openElements += empty ? 0 : 1;
                continue;
            }
            if (name.starts_with('/')) {
                openElements -= openElements > 0 ? 1 : 0;
                if (parents > 0 && --parents == 0) {
                    return true;
                }
                continue;
            }
            if (name != "date" && name != "string" && name != "key" && name != "integer" && name != "real" &&
                name != "data" && name != "true" && name != "false") {
                return false;
            }
            const bool isDate = name == "date";
            if (isDate) {
                text_.clear();
                textDecoded_ = true;
            }
            if (!empty && !skipText(xml_.substr(nameStart, nameLength), isDate)) {
                return false;
            }
            if (isDate) {
                replaceDate(start, empty || !textDecoded_ ? std::nullopt : dateFromText(text_));
            }
            if (!haveRoot) {
                // A single value is the whole document.
                return true;
            }
        }
        return true;
    }

    void replaceDate(std::size_t start, std::optional<double> seconds) {
        if (values_.empty()) {
            document_.reserve(xml_.size() + 64);
            documentPages_.reset(document_.data(), document_.capacity());
        }
        char text[20];
        append(xml_.substr(copied_, start - copied_));
        append("<date>");
        append(dateText(static_cast<std::uint32_t>(values_.size()), text));
        append("</date>");
        copied_ = at_;
        values_.push_back(seconds.value_or(std::numeric_limits<double>::quiet_NaN()));
    }

    // A copy of a large document is written at once: on huge pages, since
    // faulting in its small pages one by one takes longer than the copy.
    void append(std::string_view bytes) {
        const char* before = document_.data();
        document_.append(bytes);
        if (document_.data() != before) {
            documentPages_.reset(document_.data(), document_.capacity());
        }
    }

    void skipSpace() {
        while (at_ < xml_.size() && isXmlSpace(xml_[at_])) {
            ++at_;
        }
    }

    // To the double quote that closes the one at at_; false when none does.
    bool skipQuoted() {
        at_ = xml_.find('"', at_ + 1);
        if (at_ == npos) {
            at_ = xml_.size();
            return false;
        }
        return true;
    }

    // To where `text` starts, or near the end when it is not there.
    void findString(std::string_view text, bool skipQuotes) {
        while (at_ + text.size() < xml_.size()) {
            if (xml_.compare(at_, text.size(), text) == 0) {
                return;
            }
            if (skipQuotes && xml_[at_] == '"' && !skipQuoted()) {
                return;
            }
            ++at_;
        }
    }

    bool takeString(std::string_view text) {
        if (at_ + text.size() > xml_.size() || xml_.compare(at_, text.size(), text) != 0) {
            return false;
        }
        at_ += text.size();
        return true;
    }

    // To the next of `characters`, or the end.
    void findNext(std::string_view characters, bool skipQuotes) {
        while (at_ < xml_.size()) {
            if (skipQuotes && xml_[at_] == '"' && !skipQuoted()) {
                return;
            }
            if (characters.find(xml_[at_]) != npos) {
                return;
            }
            ++at_;
        }
    }

    // A comment or a DOCTYPE outside any text, from its "!".
    bool skipSpecial() {
        const std::size_t left = xml_.size() - at_;
        if (left > 3 && xml_.compare(at_, 3, "!--") == 0) {
            at_ += 3;
            findString("-->", false);
            return takeString("-->");
        }
        if (left <= 8 || xml_.compare(at_, 8, "!DOCTYPE") != 0) {
            return false;
        }
        at_ += 8;
        while (at_ < xml_.size()) {
            findNext(" \t\r\n[>", true);
            if (at_ >= xml_.size()) {
                return false;
            }
            if (xml_[at_] == '[') {
                findString("]>", true);
                return takeString("]>");
            }
            if (xml_[at_] == '>') {
                ++at_;
                return true;
            }
            skipSpace();
        }
        return true;
    }

    // The text of an element up to and past its closing tag, with its
    // comments and CDATA sections; the text, comments left out and references
    // decoded outside CDATA, goes to text_ when `keep`.
    bool skipText(std::string_view tag, bool keep) {
        auto keepText = [&](std::size_t from, std::size_t to) {
            if (keep && !appendDecodedText(xml_.substr(from, to - from), text_)) {
                textDecoded_ = false;
            }
        };
        auto keepData = [&](std::size_t from, std::size_t to) {
            if (keep) {
                text_.append(xml_.substr(from, to - from));
            }
        };
        if (keep) {
            skipSpace();
        }
        std::size_t from = at_;
        std::size_t to = at_;
        for (;;) {
            from = at_;
            to = xml_.find('<', at_);
            if (to == npos) {
                return false;
            }
            at_ = to + 1;
            if (at_ >= xml_.size()) {
                return false;
            }
            if (xml_[at_] == '/') {
                break;
            }
            if (xml_[at_] != '!' || ++at_ + 1 >= xml_.size()) {
                return false;
            }
            keepText(from, to);
            if (xml_[at_] == '-' && xml_[at_ + 1] == '-') {
                at_ += 2;
                findString("-->", false);
                if (!takeString("-->")) {
                    return false;
                }
            } else if (xml_[at_] == '[' && at_ + 9 < xml_.size() && xml_.compare(at_ + 1, 6, "CDATA[") == 0) {
                at_ += 7;
                const std::size_t data = at_;
                findString("]]>", false);
                const std::size_t dataEnd = at_;
                if (!takeString("]]>")) {
                    return false;
                }
                keepData(data, dataEnd);
            } else {
                return false;
            }
        }
        ++at_;
        if (at_ + tag.size() >= xml_.size() || xml_.compare(at_, tag.size(), tag) != 0) {
            return false;
        }
        at_ += tag.size();
        skipSpace();
        if (at_ >= xml_.size() || xml_[at_] != '>') {
            return false;
        }
        ++at_;
        keepText(from, to);
        return true;
    }

    std::string_view xml_;
    std::size_t at_ = 0;
    bool walked_ = true;
    // The document with its date elements replaced, up to copied_ of xml_.
    std::string document_;
    HugePagesWhileFilling documentPages_{nullptr, 0};
    std::size_t copied_ = 0;
    // The date of each replaced element; NaN where its text is no date.
    std::vector<double> values_;
    // The text of the date element being walked, and whether all its
    // references could be decoded.
    std::string text_;
    bool textDecoded_ = true;
};

PlistValue convert(plist_t node, std::size_t depth, const XmlDates& dates) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return PlistValue::fromBool(flag != 0);
        }
        case PLIST_UINT: {
            uint64_t bits = 0;
            plist_get_uint_val(node, &bits);
            if ((bits >> 63) != 0 && isLargeUnsignedNode(node)) {
                return PlistValue::fromUnsigned(bits);
            }
            return PlistValue::fromInteger(static_cast<std::int64_t>(bits));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return PlistValue::fromReal(number);
        }
        case PLIST_DATE:
            return PlistValue::fromDate(dates.date(node));
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            Owned<char> owned(text);
            return PlistValue::fromString(text == nullptr ? PlistBytes()
                                                          : checkedText(text, std::strlen(text)));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Owned<char> owned(bytes);
            return PlistValue::fromData(bytes == nullptr ? std::string_view()
                                                         : std::string_view(bytes, length));
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PlistValue::fromUid(value);
        }
        case PLIST_ARRAY: {
            checkDepth(depth);
            PlistArray array;
            array.reserve(plist_array_get_size(node));
            plist_array_iter rawIterator = nullptr;
            plist_array_new_iter(node, &rawIterator);
            Owned<void> iterator(rawIterator);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, rawIterator, &item);
                if (item == nullptr) {
                    break;
                }
                array.push_back(convert(item, depth + 1, dates));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            checkDepth(depth);
            PlistDictionary dictionary;
            dictionary.reserve(plist_dict_get_size(node));
            plist_dict_iter rawIterator = nullptr;
            plist_dict_new_iter(node, &rawIterator);
            Owned<void> iterator(rawIterator);
            for (;;) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, rawIterator, &rawKey, &item);
                Owned<char> key(rawKey);
                if (item == nullptr) {
                    break;
                }
                PlistBytes keyBytes =
                    rawKey == nullptr ? PlistBytes() : checkedText(rawKey, std::strlen(rawKey));
                if (!dictionary.insert(std::move(keyBytes), convert(item, depth + 1, dates))) {
                    fail("dictionary holds a key twice");
                }
            }
            // The XML form has no UID element: UIDs are written as {"CF$UID": n}.
            if (dictionary.size() == 1) {
                const PlistValue* uid = dictionary.find("CF$UID");
                auto number = uid != nullptr ? uid->unsignedInteger() : std::nullopt;
                if (number && *number <= UINT32_MAX) {
                    return PlistValue::fromUid(*number);
                }
            }
            return PlistValue(std::move(dictionary));
        }
        default:
            fail("unsupported value");
    }
}

}  // namespace

bool XmlPropertyList::hasXmlHeader(std::string_view bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return false;
    }
    bytes.remove_prefix(first);
    return startsWith(bytes, "<?xml") || startsWith(bytes, "<!DOCTYPE plist") || startsWith(bytes, "<plist");
}

PlistValue XmlPropertyList::read(std::string_view bytes) {
    if (!hasXmlHeader(bytes)) {
        fail("not an XML property list");
    }
    // libplist does not expect a byte-order mark.
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    if (bytes.size() > UINT32_MAX) {
        fail("file too large");
    }
    checkNesting(bytes);
    XmlDates dates(bytes);
    const std::string_view document = dates.document();
    plist_t raw = nullptr;
    plist_from_xml(document.data(), static_cast<uint32_t>(document.size()), &raw);
    OwnedNode root(raw);
    dates.parsed();
    if (root == nullptr) {
        // A document that stops before its closing tag was cut short; one
        // that has it is malformed within.
        const std::size_t last = bytes.find_last_not_of(" \t\r\n");
        const bool closed = last != std::string_view::npos && bytes.substr(0, last + 1).ends_with("</plist>");
        if (!closed) {
            throw PropertyListError("XML property list ends before its closing tag", true);
        }
        fail("malformed XML property list");
    }
    return convert(root.get(), 0, dates);
}

}  // namespace quorvane
