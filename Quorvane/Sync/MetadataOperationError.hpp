#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvane {

// Why a folder-metadata operation was refused. Its text is the case name and
// the payload as a quoted string, e.g. missingParameter("folderId"); the
// extension hands that text to the scripts.
class MetadataOperationError : public std::exception {
  public:
    enum class Case {
        unknownOperation,  // payload: the operation type
        missingParameter,  // payload: "folderId", "value" or "newIndex"
    };

    MetadataOperationError(Case errorCase, std::string payload);

    static MetadataOperationError unknownOperation(std::string_view type);
    static MetadataOperationError missingParameter(std::string_view name);

    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const MetadataOperationError& other) const {
        return case_ == other.case_ && payload_ == other.payload_;
    }

  private:
    Case case_;
    std::string payload_;
    std::string text_;
};

}  // namespace quorvane
