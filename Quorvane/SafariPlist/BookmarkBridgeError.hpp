#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvane {

// The error of the bookmarks-file store. Cases keep their order: a case's code
// is its position.
class BookmarkBridgeError : public std::exception {
  public:
    enum class Case { scriptFailed, permissionDenied, safariNotRunning, decodingFailed, itemNotFound };

    static BookmarkBridgeError scriptFailed(std::string message);
    static BookmarkBridgeError permissionDenied() { return BookmarkBridgeError(Case::permissionDenied); }
    static BookmarkBridgeError safariNotRunning() { return BookmarkBridgeError(Case::safariNotRunning); }
    // `cause`: what is wrong with the file, in words that follow its path
    // ("is empty", "is a directory"). It is no part of the error's identity
    // nor of its descriptions, which replies and the cache carry unchanged.
    static BookmarkBridgeError decodingFailed(std::string cause = {});
    static BookmarkBridgeError itemNotFound() { return BookmarkBridgeError(Case::itemNotFound); }

    Case errorCase() const { return case_; }
    int code() const { return static_cast<int>(case_); }
    // The message of scriptFailed; empty for every other case.
    const std::string& message() const { return message_; }
    // What is wrong with the file, when the reader could tell; empty otherwise.
    const std::string& cause() const { return cause_; }

    static std::string_view caseName(Case errorCase);
    static constexpr std::string_view kTypeName = "BookmarkBridgeError";

    // As the sync engine reports it: scriptFailed by its message, every other
    // case by the generic description with domain and code.
    std::string description() const;
    // As the write pipeline writes errors: scriptFailed("message"), permissionDenied, ...
    std::string caseDescription() const;

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const BookmarkBridgeError& a, const BookmarkBridgeError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

  private:
    explicit BookmarkBridgeError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
    std::string description_;
    std::string cause_;
};

}  // namespace quorvane
