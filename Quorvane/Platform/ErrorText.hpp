#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The two ways errors of this system are written as text.
//
// The generic description names the error type's domain and the case's code,
// as a platform that knows nothing of the type would describe it:
//   The operation couldn’t be completed. (Quorvane.BookmarkBridgeError error 2.)
std::string genericErrorDescription(std::string_view domain, int code);

// The case-name form: the case's name, then for a case with a payload the
// payload in parentheses, with its label where the case names one, a string in
// double quotes:  fileNotFound   readFailed(reason: "x")   writeFailed("x")
std::string caseErrorDescription(std::string_view caseName);
std::string caseErrorDescription(std::string_view caseName, std::optional<std::string_view> label,
                                 std::string_view renderedPayload);
// A string payload rendered with its double quotes.
std::string quotedPayload(std::string_view text);

// The domain of an error type of this program: "Quorvane." + type name.
std::string errorDomain(std::string_view typeName);

}  // namespace quorvane
