/*
 * Builds platform errors that carry a domain, a code and a description; posix() adds strerror's
 * text for errno after the given context.
 */
#include "Platform/PlatformError.hpp"

#include <cstring>

namespace quorvane {

PlatformError::PlatformError(std::string domain, int code, const std::string& description)
    : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

PlatformError PlatformError::posix(int errorNumber, const std::string& context) {
    return PlatformError(kPosixDomain, errorNumber, context + ": " + std::strerror(errorNumber));
}

}  // namespace quorvane
