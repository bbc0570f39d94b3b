#pragma once

#include <exception>
#include <string>

namespace quorvane {

// Why the device grouping could not be made or computed. The popover treats
// every failure as the absence of a grouping; the texts are for tests and
// debugging, never shown or logged.
enum class SafariDeviceGroupingError {
    evaluationFailed,
    resourceMissing,
    resultMalformed,
};

std::string safariDeviceGroupingErrorCaseName(SafariDeviceGroupingError error);

// Carries a SafariDeviceGroupingError when an operation throws it; `message`
// is the payload of evaluationFailed and empty for the other cases.
class SafariDeviceGroupingException : public std::exception {
  public:
    explicit SafariDeviceGroupingException(SafariDeviceGroupingError error, std::string message = {});

    SafariDeviceGroupingError error() const { return error_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    SafariDeviceGroupingError error_;
    std::string message_;
    std::string text_;
};

}  // namespace quorvane
