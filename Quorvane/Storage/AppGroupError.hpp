/*
 * Declares the shared-container storage error cases and an exception carrying one, whose what()
 * text is fixed at construction.
 */
#pragma once

#include <exception>
#include <string>

namespace quorvane {

// Declaration order sets the integers (0, 1, 2) that the exception's text is built from.
enum class AppGroupError {
    writeFailed,
    fileMissing,
    parseFailed,
};

std::string appGroupErrorCaseName(AppGroupError error);

// Carries an AppGroupError when an operation throws it.
class AppGroupException : public std::exception {
  public:
    explicit AppGroupException(AppGroupError error);
    AppGroupError error() const { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    AppGroupError error_;
    std::string text_;
};

}  // namespace quorvane
