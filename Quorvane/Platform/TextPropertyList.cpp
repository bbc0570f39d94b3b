/*
 * Reads the old text property-list format into PlistValue trees with a recursive-descent Parser
 * that walks a string_view with a byte cursor. read removes an optional byte-order mark, rejects
 * bytes that are not UTF-8, and asks a fresh Parser whether a value can begin at all. It then
 * parses one whole document; if that throws, a second fresh Parser reads the text as a dictionary
 * without braces, and if that fails too, the first error is thrown. Each parsing step skips white
 * space and comments first, and nesting of dictionaries and arrays is bounded by
 * BinaryPropertyList::kMaxDepth.
 */
#include "Platform/TextPropertyList.hpp"

#include <cstdint>
#include <string>

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/UnicodeTranscoding.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The characters a bare string may hold, and also the test for whether a bare key or value can
// start here, so bare() never returns an empty string.
bool isBareCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Gives 0 to 15 for a hexadecimal digit and -1 for anything else; callers use the -1 to stop
// reading digits or to fail.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The cursor at_ only moves forward, so each parse attempt in read needs a Parser of its own that
// starts at 0.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // One value and nothing after it but white space and comments.
    PlistValue document() {
        PlistValue value = object(0);
        skipSpace();
        // Text such as "a = b;" stops here: the bare "a" is read as the whole value and '=' is
        // left over, which is what lets read retry it as a dictionary without braces.
        if (at_ != text_.size()) {
            fail("unexpected text after the value");
        }
        return value;
    }

    // "key = value;" entries up to the end of the text.
    PlistValue bracelessDictionary() {
        // With braced false the entries end only at the end of the text, and a '}' there fails as
        // "expected a key".
        PlistDictionary dictionary = entries(0, false);
        return PlistValue(std::move(dictionary));
    }

    // Whether, after white space and comments, a value could begin here.
    bool startsValue() {
        // skipSpace can throw on an unterminated comment, which is why hasTextHeader catches
        // PropertyListError.
        skipSpace();
        if (at_ == text_.size()) {
            return false;
        }
        const char c = text_[at_];
        // Only the first character is looked at: "{" alone counts as a start even though parsing
        // it fails.
        return c == '{' || c == '(' || c == '<' || c == '"' || c == '\'' || isBareCharacter(c);
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            line += text_[i] == '\n' ? 1 : 0;
        }
        // Text that fails where it ends stops before its value does.
        throw PropertyListError("text property list, line " + std::to_string(line) + ": " + what,
                                at_ >= text_.size());
    }

    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Only these ASCII blanks count; a no-break space or other Unicode space is not
            // skipped.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (text_.substr(at_, 2) == "//") {
                const std::size_t end = text_.find('\n', at_);
                // A line comment at the very end without a newline moves the cursor to the end of
                // the text.
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) {
                    fail("unterminated comment");
                }
                at_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Skips white space and comments before looking, so no caller has to call skipSpace first; the
    // text stays where it is when `c` is not found.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // `depth` counts the containers around this value; only dictionaries and arrays check it,
    // strings and data never do.
    PlistValue object(std::size_t depth) {
        skipSpace();
        if (at_ == text_.size()) {
            fail("a value is missing");
        }
        switch (text_[at_]) {
            case '{': {
                // The check comes before the container is entered, and the top level is depth 0,
                // so at most kMaxDepth containers can nest.
                checkDepth(depth);
                ++at_;
                return PlistValue(entries(depth, true));
            }
            case '(':
                checkDepth(depth);
                ++at_;
                return array(depth);
            case '<':
                ++at_;
                return data();
            case '"':
            case '\'':
                // quoted consumes its own opening quote, so the cursor is not advanced here.
                return PlistValue::fromString(quoted());
            default:
                if (isBareCharacter(text_[at_])) {
                    return PlistValue::fromString(bare());
                }
                // fail never returns, so the switch needs no return after it.
                fail(std::string("unexpected character '") + text_[at_] + "'");
        }
    }

    void checkDepth(std::size_t depth) const {
        if (depth >= BinaryPropertyList::kMaxDepth) {
            fail("nested too deeply");
        }
    }

    // Entries up to "}" (braced) or the end of the text.
    PlistDictionary entries(std::size_t depth, bool braced) {
        PlistDictionary dictionary;
        for (;;) {
            skipSpace();
            // In braces take('}') consumes the closing brace; without braces only the end of the
            // text ends the entries.
            if (braced ? take('}') : at_ == text_.size()) {
                return dictionary;
            }
            // Braced entries whose text ran out before any '}'.
            if (at_ == text_.size()) {
                fail("expected '}'");
            }
            const char first = text_[at_];
            if (first != '"' && first != '\'' && !isBareCharacter(first)) {
                fail("expected a key");
            }
            std::string key = first == '"' || first == '\'' ? quoted() : bare();
            PlistValue value;
            // The value sits one level deeper than the dictionary holding it.
            if (take('=')) {
                value = object(depth + 1);
            } else if (!braced && take(';')) {
                // A strings file's "key;": the key is its own value.
                value = PlistValue::fromString(key);
                // A false return from insert is taken as a key already in the dictionary.
                if (!dictionary.insert(PlistBytes(key), std::move(value))) {
                    fail("dictionary holds the key \"" + key + "\" twice");
                }
                // The ';' was already taken, so the check for it below is skipped.
                continue;
            } else {
                fail("expected '=' after the key \"" + key + "\"");
            }
            // Each entry, the last one included, needs its ';': "{ a = b }" fails here.
            if (!take(';')) {
                fail("expected ';' after the value of \"" + key + "\"");
            }
            if (!dictionary.insert(PlistBytes(key), std::move(value))) {
                fail("dictionary holds the key \"" + key + "\" twice");
            }
        }
    }

    PlistValue array(std::size_t depth) {
        PlistArray elements;
        // "()" is an empty array.
        if (take(')')) {
            return PlistValue(std::move(elements));
        }
        for (;;) {
            elements.push_back(object(depth + 1));
            if (take(')')) {
                return PlistValue(std::move(elements));
            }
            // After each element only ')' or ',' may follow.
            if (!take(',')) {
                fail("expected ',' or ')'");
            }
            // A trailing comma is allowed: "(a, b,)" ends here with two elements, while "(,)"
            // fails in object at the ','.
            if (take(')')) {
                return PlistValue(std::move(elements));
            }
        }
    }

    // White space and comments may sit between digits; digits pair up as high then low half of a
    // byte, so "<0a 1B>" gives the two bytes 0x0A and 0x1B.
    PlistValue data() {
        std::string bytes;
        int high = -1;
        for (;;) {
            skipSpace();
            if (at_ == text_.size()) {
                fail("expected '>'");
            }
            const char c = text_[at_++];
            if (c == '>') {
                break;
            }
            const int value = hexValue(c);
            if (value < 0) {
                fail("data holds a character that is no hexadecimal digit");
            }
            if (high < 0) {
                high = value;
            } else {
                bytes += static_cast<char>(high << 4 | value);
                high = -1;
            }
        }
        // "<abc>" fails here with its last digit unpaired.
        if (high >= 0) {
            fail("data holds an odd number of hexadecimal digits");
        }
        return PlistValue::fromData(bytes);
    }

    // Called only when the current character is bare, so at least one character is taken.
    std::string bare() {
        const std::size_t start = at_;
        while (at_ < text_.size() && isBareCharacter(text_[at_])) {
            ++at_;
        }
        return std::string(text_.substr(start, at_ - start));
    }

    std::string quoted() {
        // The opening quote chooses the closing one, so the other kind is an ordinary character:
        // 'say "hi"' keeps its double quotes.
        const char quote = text_[at_++];
        std::string out;
        // A UTF-16 high surrogate from \U that waits for its low half.
        std::uint32_t pendingHigh = 0;
        for (;;) {
            if (at_ == text_.size()) {
                fail("unterminated string");
            }
            char c = text_[at_++];
            if (c != '\\') {
                // A high surrogate must be followed at once by another \U escape; a plain
                // character or the closing quote after it fails.
                if (pendingHigh != 0) {
                    fail("unpaired surrogate in a \\U escape");
                }
                if (c == quote) {
                    return out;
                }
                out += c;
                continue;
            }
            // A backslash as the last byte of the text.
            if (at_ == text_.size()) {
                fail("unterminated string");
            }
            c = text_[at_++];
            if (c == 'U' || c == 'u') {
                std::uint32_t unit = 0;
                int digits = 0;
                while (digits < 4 && at_ < text_.size() && hexValue(text_[at_]) >= 0) {
                    unit = unit << 4 | static_cast<std::uint32_t>(hexValue(text_[at_++]));
                    ++digits;
                }
                if (digits == 0) {
                    fail("\\U without hexadecimal digits");
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pendingHigh != 0) {
                        fail("unpaired surrogate in a \\U escape");
                    }
                    // Zero can stand for "none waiting" because every high surrogate is at least
                    // 0xD800.
                    pendingHigh = unit;
                    continue;
                }
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (pendingHigh == 0) {
                        fail("unpaired surrogate in a \\U escape");
                    }
                    // "\UD83D\UDE00" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
                    // four UTF-8 bytes.
                    appendUtf8(0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00), out);
                    pendingHigh = 0;
                    continue;
                }
                if (pendingHigh != 0) {
                    fail("unpaired surrogate in a \\U escape");
                }
                appendUtf8(unit, out);
                continue;
            }
            // Any other escape after a high surrogate leaves it unpaired.
            if (pendingHigh != 0) {
                fail("unpaired surrogate in a \\U escape");
            }
            // One to three octal digits: "\101" gives 65, the letter "A".
            if (c >= '0' && c <= '7') {
                unsigned value = static_cast<unsigned>(c - '0');
                for (int more = 0; more < 2 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7';
                     ++more) {
                    value = value * 8 + static_cast<unsigned>(text_[at_++] - '0');
                }
                // Above 127 an octal escape names a character of an old 8-bit
                // encoding, which we do not guess at.
                if (value > 0x7F) {
                    fail("octal escape beyond ASCII");
                }
                out += static_cast<char>(value);
                continue;
            }
            // Control escapes in the C manner; any escape not listed keeps the escaped character.
            switch (c) {
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                default:
                    // \" \' \\ and any other character stand for themselves.
                    out += c;
                    break;
            }
        }
    }

    // A view only: the bytes given to the Parser must outlive it.
    std::string_view text_;
    std::size_t at_ = 0;
};

// Only one mark, and only at the very start, is removed.
std::string_view withoutByteOrderMark(std::string_view bytes) {
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    return bytes;
}

}  // namespace

// Looks only at the first character after space and comments; the bytes are not checked to be
// UTF-8 and nothing is parsed.
bool TextPropertyList::hasTextHeader(std::string_view bytes) {
    try {
        return Parser(withoutByteOrderMark(bytes)).startsValue();
    } catch (const PropertyListError&) {
        return false;
    }
}

PlistValue TextPropertyList::read(std::string_view bytes) {
    bytes = withoutByteOrderMark(bytes);
    // Strings are copied byte for byte, so this check is what makes every string and key in the
    // result UTF-8.
    if (!isValidUtf8(bytes)) {
        throw PropertyListError("text property list is not UTF-8");
    }
    // Without this, empty or comment-only text would parse as an empty dictionary without braces
    // and be returned.
    if (!Parser(bytes).startsValue()) {
        throw PropertyListError("text property list holds no value");
    }
    try {
        return Parser(bytes).document();
    } catch (const PropertyListError& error) {
        // Not one value: perhaps the body of a dictionary without its braces.
        try {
            // "a = b; c;" becomes a dictionary with "a" holding "b" and "c" holding "c".
            return Parser(bytes).bracelessDictionary();
        } catch (const PropertyListError&) {
            // When both readings fail, the error of reading one value is the one reported.
            throw error;
        }
    }
}

}  // namespace quorvane
