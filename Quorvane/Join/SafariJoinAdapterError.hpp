#pragma once

#include <exception>
#include <string>

namespace quorvane {

// Why the join could not be made. Compared and hashed by case.
enum class SafariJoinAdapterError {
    // No container, or "bookmarks-cache.json" missing, unreadable or not a JSON object.
    plistCacheMissing,
    // The cache has no "tree", or its "tree" is not an array of objects.
    plistCacheMalformed,
    // Kept for the error's code numbering; no operation reports it.
    identityMissing,
};

std::string safariJoinAdapterErrorCaseName(SafariJoinAdapterError error);

// Carries a SafariJoinAdapterError when a join operation throws it.
class SafariJoinAdapterException : public std::exception {
  public:
    explicit SafariJoinAdapterException(SafariJoinAdapterError error);
    SafariJoinAdapterError error() const { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    SafariJoinAdapterError error_;
    std::string text_;
};

}  // namespace quorvane
