#pragma once

#include <exception>
#include <string>
#include <vector>

namespace quorvane {

// Why a value could not be made from its JSON form, and where: `codingPath`
// holds the keys from the document's root down to the offending value.
class JsonDecodingError : public std::exception {
  public:
    enum class Kind {
        typeMismatch,   // the value has another JSON type, or the form is wrong for `typeName`
        valueNotFound,  // null where a value of `typeName` belongs
        keyNotFound,    // `key` is missing from its object
    };

    JsonDecodingError(Kind kind, std::string typeOrKey, std::vector<std::string> codingPath,
                      std::string debugDescription);

    Kind kind() const { return kind_; }
    // The expected type for typeMismatch and valueNotFound, the missing key for keyNotFound.
    const std::string& typeName() const { return typeOrKey_; }
    const std::string& key() const { return typeOrKey_; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    Kind kind_;
    std::string typeOrKey_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
    std::string text_;
};

}  // namespace quorvane
