/*
 * Builds PlistWriteError values through one factory per case, and each factory fills only the
 * payload its case carries: an UnderlyingError, a reason text, or neither. The constructor
 * computes the description once into what_, so what() returns a pointer that stays stable for the
 * object's lifetime. caseDescription prints the case name with its payload, while description
 * gives the generic form with domain and code.
 */
#include "SafariPlist/PlistWriteError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

PlistWriteError::PlistWriteError(Case errorCase, UnderlyingError underlying, std::string reason)
    : case_(errorCase), underlying_(std::move(underlying)), reason_(std::move(reason)) {
    // description() reads only case_, which is already set by the initializer list.
    what_ = description();
}

PlistWriteError PlistWriteError::readFailed(UnderlyingError underlying) {
    return PlistWriteError(Case::readFailed, std::move(underlying), {});
}
PlistWriteError PlistWriteError::mutationFailed(UnderlyingError underlying) {
    return PlistWriteError(Case::mutationFailed, std::move(underlying), {});
}
PlistWriteError PlistWriteError::serializationFailed(UnderlyingError underlying) {
    return PlistWriteError(Case::serializationFailed, std::move(underlying), {});
}
PlistWriteError PlistWriteError::backupCreationFailed(UnderlyingError underlying) {
    return PlistWriteError(Case::backupCreationFailed, std::move(underlying), {});
}
PlistWriteError PlistWriteError::xattrCopyFailed(std::string reason) {
    return PlistWriteError(Case::xattrCopyFailed, {}, std::move(reason));
}
PlistWriteError PlistWriteError::atomicReplaceFailed(UnderlyingError underlying) {
    return PlistWriteError(Case::atomicReplaceFailed, std::move(underlying), {});
}
PlistWriteError PlistWriteError::validationFailed(std::string reason) {
    return PlistWriteError(Case::validationFailed, {}, std::move(reason));
}
PlistWriteError PlistWriteError::validationFailedAndRestoreFailed(std::string reason) {
    return PlistWriteError(Case::validationFailedAndRestoreFailed, {}, std::move(reason));
}
PlistWriteError PlistWriteError::iCloudSyncActive() {
    return PlistWriteError(Case::iCloudSyncActive, {}, {});
}
PlistWriteError PlistWriteError::userDidNotOptIn() {
    return PlistWriteError(Case::userDidNotOptIn, {}, {});
}

// The switch covers every enumerator. The trailing return handles a value outside them, such as
// one cast from an int.
std::string_view PlistWriteError::caseName(Case errorCase) {
    switch (errorCase) {
        case Case::readFailed:
            return "readFailed";
        case Case::mutationFailed:
            return "mutationFailed";
        case Case::serializationFailed:
            return "serializationFailed";
        case Case::backupCreationFailed:
            return "backupCreationFailed";
        case Case::xattrCopyFailed:
            return "xattrCopyFailed";
        case Case::atomicReplaceFailed:
            return "atomicReplaceFailed";
        case Case::validationFailed:
            return "validationFailed";
        case Case::validationFailedAndRestoreFailed:
            return "validationFailedAndRestoreFailed";
        case Case::iCloudSyncActive:
            return "iCloudSyncActive";
        case Case::userDidNotOptIn:
            return "userDidNotOptIn";
    }
    return "unknown";
}

// Cases are grouped by payload. Reason cases quote reason_, so embedded quotes or control
// characters cannot break the text. The two cases without a payload print only their name, and
// every other case prints its underlying error.
std::string PlistWriteError::caseDescription() const {
    switch (case_) {
        case Case::xattrCopyFailed:
        case Case::validationFailed:
        case Case::validationFailedAndRestoreFailed:
            return caseErrorDescription(caseName(case_), "reason", quotedPayload(reason_));
        case Case::iCloudSyncActive:
        case Case::userDidNotOptIn:
            return caseErrorDescription(caseName(case_));
        default:
            return caseErrorDescription(caseName(case_), "underlying", underlying_.description());
    }
}

// code() is the enumerator's position, so the domain and code reported here change if Case is
// reordered.
std::string PlistWriteError::description() const {
    return genericErrorDescription(errorDomain(kTypeName), code());
}

}  // namespace quorvane
