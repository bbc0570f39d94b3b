#include "Platform/ErrorText.hpp"

namespace quorvane {

std::string genericErrorDescription(std::string_view domain, int code) {
    return "The operation couldn\u2019t be completed. (" + std::string(domain) + " error " + std::to_string(code) +
           ".)";
}

std::string caseErrorDescription(std::string_view caseName) { return std::string(caseName); }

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
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string errorDomain(std::string_view typeName) { return "Quorvane." + std::string(typeName); }

}  // namespace quorvane
