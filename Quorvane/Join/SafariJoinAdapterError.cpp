/*
 * Names each error case and builds the exception's text from a generic description of the
 * "SafariJoinAdapterError" domain and the case's integer code, so each case's code is its place in
 * the enum.
 */
#include "Join/SafariJoinAdapterError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

std::string safariJoinAdapterErrorCaseName(SafariJoinAdapterError error) {
    switch (error) {
        case SafariJoinAdapterError::plistCacheMissing:
            return "plistCacheMissing";
        case SafariJoinAdapterError::plistCacheMalformed:
            return "plistCacheMalformed";
        case SafariJoinAdapterError::identityMissing:
            return "identityMissing";
    }
    // Reached only by a value outside the three cases, for example one made by a cast.
    return "unknown";
}

SafariJoinAdapterException::SafariJoinAdapterException(SafariJoinAdapterError error)
    : error_(error),
      text_(genericErrorDescription(errorDomain("SafariJoinAdapterError"), static_cast<int>(error))) {}

}  // namespace quorvane
