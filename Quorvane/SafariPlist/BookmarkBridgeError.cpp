/*
 * Builds the store's error values. Factories choose a case, and the constructor stores
 * description() in description_ so that what() returns a pointer that lives as long as the error.
 * caseName supplies the names that caseDescription writes.
 */
#include "SafariPlist/BookmarkBridgeError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

BookmarkBridgeError::BookmarkBridgeError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)) {
    // description() reads case_ and message_, so it has to run after the initialiser list has set
    // them.
    description_ = description();
}

BookmarkBridgeError BookmarkBridgeError::scriptFailed(std::string message) {
    return BookmarkBridgeError(Case::scriptFailed, std::move(message));
}

BookmarkBridgeError BookmarkBridgeError::decodingFailed(std::string cause) {
    BookmarkBridgeError error(Case::decodingFailed);
    // cause_ is set after construction, so it never enters description_.
    error.cause_ = std::move(cause);
    return error;
}

std::string_view BookmarkBridgeError::caseName(Case errorCase) {
    switch (errorCase) {
        case Case::scriptFailed:
            return "scriptFailed";
        case Case::permissionDenied:
            return "permissionDenied";
        case Case::safariNotRunning:
            return "safariNotRunning";
        case Case::decodingFailed:
            return "decodingFailed";
        case Case::itemNotFound:
            return "itemNotFound";
    }
    // This is reached only for a value outside the enumerators.
    return "unknown";
}

std::string BookmarkBridgeError::description() const {
    if (case_ == Case::scriptFailed) {
        return message_;
    }
    // The code is the case's position. For example, itemNotFound gives code 4.
    return genericErrorDescription(errorDomain(kTypeName), code());
}

std::string BookmarkBridgeError::caseDescription() const {
    if (case_ == Case::scriptFailed) {
        return caseErrorDescription(caseName(case_), std::nullopt, quotedPayload(message_));
    }
    return caseErrorDescription(caseName(case_));
}

}  // namespace quorvane
