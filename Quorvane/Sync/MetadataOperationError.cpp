/*
 * Builds the refusals of folder-metadata operations. Each keeps its case and payload, and its text
 * is rendered once, at construction, from the case name and the quoted payload.
 */
#include "Sync/MetadataOperationError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

namespace {
std::string_view caseName(MetadataOperationError::Case errorCase) {
    switch (errorCase) {
        case MetadataOperationError::Case::unknownOperation:
            return "unknownOperation";
        case MetadataOperationError::Case::missingParameter:
            return "missingParameter";
    }
    // This is reached only by a Case value outside the enumerators.
    return "unknown";
}
}  // namespace

MetadataOperationError::MetadataOperationError(Case errorCase, std::string payload)
    : case_(errorCase),
      payload_(std::move(payload)),
      text_(caseErrorDescription(caseName(errorCase), std::nullopt, quotedPayload(payload_))) {}

MetadataOperationError MetadataOperationError::unknownOperation(std::string_view type) {
    return MetadataOperationError(Case::unknownOperation, std::string(type));
}

MetadataOperationError MetadataOperationError::missingParameter(std::string_view name) {
    return MetadataOperationError(Case::missingParameter, std::string(name));
}

}  // namespace quorvane
