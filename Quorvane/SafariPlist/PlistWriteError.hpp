#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "SafariPlist/UnderlyingError.hpp"

namespace quorvane {

// Why the guarded write of Safari's bookmarks file did not happen or did not
// hold. Cases keep their order: a case's code is its position.
class PlistWriteError : public std::exception {
  public:
    enum class Case {
        readFailed,
        mutationFailed,
        serializationFailed,
        backupCreationFailed,
        xattrCopyFailed,
        atomicReplaceFailed,
        validationFailed,
        validationFailedAndRestoreFailed,
        iCloudSyncActive,
        userDidNotOptIn,
    };

    static PlistWriteError readFailed(UnderlyingError underlying);
    static PlistWriteError mutationFailed(UnderlyingError underlying);
    static PlistWriteError serializationFailed(UnderlyingError underlying);
    static PlistWriteError backupCreationFailed(UnderlyingError underlying);
    static PlistWriteError xattrCopyFailed(std::string reason);
    static PlistWriteError atomicReplaceFailed(UnderlyingError underlying);
    static PlistWriteError validationFailed(std::string reason);
    static PlistWriteError validationFailedAndRestoreFailed(std::string reason);
    static PlistWriteError iCloudSyncActive();
    static PlistWriteError userDidNotOptIn();

    Case errorCase() const { return case_; }
    int code() const { return static_cast<int>(case_); }
    // The cause, for the cases that carry one.
    const UnderlyingError& underlying() const { return underlying_; }
    // The reason text, for the cases that carry one.
    const std::string& reason() const { return reason_; }

    static std::string_view caseName(Case errorCase);
    static constexpr std::string_view kTypeName = "PlistWriteError";

    // As the pipeline prints it: readFailed(underlying: <its text>),
    // validationFailed(reason: "..."), userDidNotOptIn.
    std::string caseDescription() const;
    // As the sync engine reports it: the generic description with domain and code.
    std::string description() const;
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    PlistWriteError(Case errorCase, UnderlyingError underlying, std::string reason);

    Case case_;
    UnderlyingError underlying_;
    std::string reason_;
    std::string what_;
};

}  // namespace quorvane
