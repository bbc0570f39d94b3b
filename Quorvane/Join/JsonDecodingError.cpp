/*
 * Builds the readable text of a JSON decoding error once, at construction, so that what() can
 * return a pointer into a member that lives as long as the error.
 */
#include "Join/JsonDecodingError.hpp"

namespace quorvane {

namespace {

std::string kindName(JsonDecodingError::Kind kind) {
    switch (kind) {
        case JsonDecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case JsonDecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case JsonDecodingError::Kind::keyNotFound:
            return "keyNotFound";
    }
    return "unknown";
}

}  // namespace

JsonDecodingError::JsonDecodingError(Kind kind, std::string typeOrKey, std::vector<std::string> codingPath,
                                     std::string debugDescription)
    : kind_(kind),
      typeOrKey_(std::move(typeOrKey)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {
    // For keyNotFound, key "id" and path {"roots", "0"}, the text reads "keyNotFound(id, path:
    // roots.0): " followed by the description.
    text_ = kindName(kind_) + "(" + typeOrKey_ + ", path: ";
    for (std::size_t i = 0; i < codingPath_.size(); ++i) {
        text_ += (i == 0 ? "" : ".") + codingPath_[i];
    }
    text_ += "): " + debugDescription_;
}

}  // namespace quorvane
