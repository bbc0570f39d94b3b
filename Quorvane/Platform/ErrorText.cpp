/*
 * Builds the text forms of errors: a generic sentence from a domain and a numeric code, and a
 * case-name form with an optional label around a payload that is already rendered.
 */
#include "Platform/ErrorText.hpp"

namespace quorvane {

std::string genericErrorDescription(std::string_view domain, int code) {
    return "The operation couldn\u2019t be completed. (" + std::string(domain) + " error " +
           std::to_string(code) + ".)";
}

std::string caseErrorDescription(std::string_view caseName) {
    return std::string(caseName);
}

std::string caseErrorDescription(std::string_view caseName, std::optional<std::string_view> label,
                                 std::string_view renderedPayload) {
    std::string text(caseName);
    text += '(';
    if (label) {
        text += *label;
        text += ": ";
    }
    text += renderedPayload;
    text += ')';
    return text;
}

std::string quotedPayload(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            // Quotes and backslashes are escaped, so the closing quote stays the only unescaped
            // one.
            case '"':
            case '\\':
                quoted += '\\';
                quoted += c;
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\0':
                quoted += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    // A control character never ends up raw in a reply or a log line.
                    quoted += "\\u{";
                    if (byte >= 0x10) {
                        quoted += kHex[byte >> 4];
                    }
                    quoted += kHex[byte & 0xF];
                    quoted += '}';
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

// Plain concatenation with no check of typeName: "BookmarkBridgeError" gives
// "Quorvane.BookmarkBridgeError".
std::string errorDomain(std::string_view typeName) {
    return "Quorvane." + std::string(typeName);
}

}  // namespace quorvane
