/*
 * Checks that text is an absolute URL with an ASCII scheme ending at its first ':', and that the
 * whole text is well-formed UTF-8 with no blank or control character, tested one code point at a
 * time through ICU.
 */
#include "Platform/WebURL.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Text.hpp"

namespace quorvane {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// No blank (any Unicode white space) and no control character (C0, DEL, C1).
bool hasOnlyVisibleCharacters(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence; 0x20 and below covers C0 and
        // the space.
        if (c < 0 || c <= 0x20 || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<WebURL> WebURL::parse(std::string_view text) {
    if (text.empty() || !isAsciiLetter(text.front())) {
        return std::nullopt;
    }
    std::size_t colon = 1;
    while (colon < text.size() && isSchemeCharacter(text[colon])) {
        ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') {
        return std::nullopt;
    }
    if (!isWellFormedUtf8(text) || !hasOnlyVisibleCharacters(text)) {
        return std::nullopt;
    }
    return WebURL(std::string(text), colon);
}

}  // namespace quorvane
