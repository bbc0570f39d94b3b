/*
 * Names each grouping error case and builds the exception's what() text once, at construction.
 * Only evaluationFailed passes its message, quoted, to caseErrorDescription; the other cases are
 * described by their name alone, whatever message they were given.
 */
#include "Join/SafariDeviceGroupingError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

std::string safariDeviceGroupingErrorCaseName(SafariDeviceGroupingError error) {
    switch (error) {
        case SafariDeviceGroupingError::evaluationFailed:
            return "evaluationFailed";
        case SafariDeviceGroupingError::resourceMissing:
            return "resourceMissing";
        case SafariDeviceGroupingError::resultMalformed:
            return "resultMalformed";
    }
    return "unknown";
}

SafariDeviceGroupingException::SafariDeviceGroupingException(SafariDeviceGroupingError error,
                                                             std::string message)
    : error_(error), message_(std::move(message)) {
    std::string name = safariDeviceGroupingErrorCaseName(error);
    text_ = error == SafariDeviceGroupingError::evaluationFailed
                ? caseErrorDescription(name, std::nullopt, quotedPayload(message_))
                : caseErrorDescription(name);
}

}  // namespace quorvane
