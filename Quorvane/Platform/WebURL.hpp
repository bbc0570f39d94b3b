#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A URL that an opener can be handed as it is: absolute, with a scheme (a
// letter, then letters, digits, "+", "-" or "."), a ":", and no blank or
// control character anywhere. "example.com", "-x" and "https://e.com/a b"
// are not; a text that is one is kept exactly as given.
class WebURL {
  public:
    // Nothing when the text is no such URL.
    static std::optional<WebURL> parse(std::string_view text);

    const std::string& text() const { return text_; }
    // The scheme as written, without the ":".
    std::string_view scheme() const { return std::string_view(text_).substr(0, schemeLength_); }

  private:
    WebURL(std::string text, std::size_t schemeLength)
        : text_(std::move(text)), schemeLength_(schemeLength) {}

    std::string text_;
    std::size_t schemeLength_;
};

}  // namespace quorvane
