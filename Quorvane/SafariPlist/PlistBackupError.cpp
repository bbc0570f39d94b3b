/*
 * Builds the errors that a bookmarks backup or restore throws, along with their text. Each factory
 * fills only the field its case uses, a path or an underlying error, leaving the other empty. The
 * constructor fixes the what() text at once. caseDescription shows the case with its payload,
 * while description and what() show the generic domain-and-code form.
 */
#include "SafariPlist/PlistBackupError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

PlistBackupError::PlistBackupError(Case errorCase, std::string path, UnderlyingError underlying)
    : case_(errorCase), path_(std::move(path)), underlying_(std::move(underlying)) {
    // Computed up front because what() is noexcept and hands out a pointer into what_, which lives
    // as long as the error does.
    what_ = description();
}

PlistBackupError PlistBackupError::sourceUnreadable(std::string path) {
    return PlistBackupError(Case::sourceUnreadable, std::move(path), {});
}
PlistBackupError PlistBackupError::backupFailed(UnderlyingError underlying) {
    return PlistBackupError(Case::backupFailed, {}, std::move(underlying));
}
PlistBackupError PlistBackupError::restoreFailed(UnderlyingError underlying) {
    return PlistBackupError(Case::restoreFailed, {}, std::move(underlying));
}
PlistBackupError PlistBackupError::directoryCreationFailed(UnderlyingError underlying) {
    return PlistBackupError(Case::directoryCreationFailed, {}, std::move(underlying));
}
PlistBackupError PlistBackupError::containerUnavailable() {
    return PlistBackupError(Case::containerUnavailable, {}, {});
}

// Gives the names caseDescription prints. The trailing "unknown" covers a value outside the enum.
std::string_view PlistBackupError::caseName(Case errorCase) {
    switch (errorCase) {
        case Case::sourceUnreadable:
            return "sourceUnreadable";
        case Case::backupFailed:
            return "backupFailed";
        case Case::restoreFailed:
            return "restoreFailed";
        case Case::directoryCreationFailed:
            return "directoryCreationFailed";
        case Case::containerUnavailable:
            return "containerUnavailable";
    }
    return "unknown";
}

// The payload depends on the case. sourceUnreadable shows its quoted path, containerUnavailable
// shows none, and every other case shows its underlying error's description.
std::string PlistBackupError::caseDescription() const {
    switch (case_) {
        case Case::sourceUnreadable:
            return caseErrorDescription(caseName(case_), "path", quotedPayload(path_));
        case Case::containerUnavailable:
            return caseErrorDescription(caseName(case_));
        default:
            return caseErrorDescription(caseName(case_), "underlying", underlying_.description());
    }
}

// The code is the case's position in the enum, so containerUnavailable is reported as code 4 of
// the "PlistBackupError" domain.
std::string PlistBackupError::description() const {
    return genericErrorDescription(errorDomain(kTypeName), code());
}

}  // namespace quorvane
