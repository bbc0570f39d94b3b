#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "SafariPlist/UnderlyingError.hpp"

namespace quorvane {

// Why a backup of Safari's bookmarks file could not be made or restored. Cases
// keep their order: a case's code is its position.
class PlistBackupError : public std::exception {
  public:
    enum class Case {
        sourceUnreadable,
        backupFailed,
        restoreFailed,
        directoryCreationFailed,
        containerUnavailable
    };

    static PlistBackupError sourceUnreadable(std::string path);
    static PlistBackupError backupFailed(UnderlyingError underlying);
    static PlistBackupError restoreFailed(UnderlyingError underlying);
    static PlistBackupError directoryCreationFailed(UnderlyingError underlying);
    static PlistBackupError containerUnavailable();

    Case errorCase() const { return case_; }
    int code() const { return static_cast<int>(case_); }
    // The path of sourceUnreadable.
    const std::string& path() const { return path_; }
    const UnderlyingError& underlying() const { return underlying_; }

    static std::string_view caseName(Case errorCase);
    static constexpr std::string_view kTypeName = "PlistBackupError";

    // sourceUnreadable(path: "/x"), backupFailed(underlying: <its text>), containerUnavailable
    std::string caseDescription() const;
    // The generic description with domain and code.
    std::string description() const;
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    PlistBackupError(Case errorCase, std::string path, UnderlyingError underlying);

    Case case_;
    std::string path_;
    UnderlyingError underlying_;
    std::string what_;
};

}  // namespace quorvane
