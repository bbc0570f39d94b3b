#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

// An error of the operating system or of a platform service, as opposed to
// the error types of this program. Its text is the platform's own description.
class PlatformError : public std::runtime_error {
  public:
    PlatformError(std::string domain, int code, const std::string& description);

    // An errno value, described as "<context>: <strerror>".
    static PlatformError posix(int errorNumber, const std::string& context);

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

    static constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";

  private:
    std::string domain_;
    int code_;
};

}  // namespace quorvane
