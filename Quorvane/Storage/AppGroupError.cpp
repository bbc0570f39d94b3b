/*
 * Names each AppGroupError case and builds the exception's text once, from the error's domain and
 * the case's integer value.
 */
#include "Storage/AppGroupError.hpp"

#include "Platform/ErrorText.hpp"

namespace quorvane {

std::string appGroupErrorCaseName(AppGroupError error) {
    switch (error) {
        case AppGroupError::writeFailed:
            return "writeFailed";
        case AppGroupError::fileMissing:
            return "fileMissing";
        case AppGroupError::parseFailed:
            return "parseFailed";
    }
    // Reached only for a value outside the three cases, such as one cast from an int.
    return "unknown";
}

AppGroupException::AppGroupException(AppGroupError error)
    : error_(error), text_(genericErrorDescription(errorDomain("AppGroupError"), static_cast<int>(error))) {}

}  // namespace quorvane
