#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

// Texts are equal when they are canonically equivalent Unicode ("é" composed
// and decomposed are one text).
bool textEquals(std::string_view a, std::string_view b);

// The NFC form of a UTF-8 text (ill-formed input is returned unchanged).
std::string canonicalForm(std::string_view text);

// textEquals against one text, many times over (a search through a tree):
// that text is normalised once, and ASCII candidates, which are their own
// canonical form, are compared without normalising.
class CanonicalTextMatcher {
  public:
    explicit CanonicalTextMatcher(std::string_view text);
    bool matches(std::string_view candidate) const;

  private:
    std::string text_;
    std::string canonical_;
};

// Text order is the order of Unicode scalar values, which for well-formed
// UTF-8 is the order of the bytes.
inline bool textScalarLess(std::string_view a, std::string_view b) {
    return a < b;
}

bool isAscii(std::string_view text);

// The full Unicode lowercase mapping of the root locale ("İ" becomes "i̇",
// "ẞ" becomes "ß"), in NFC. Ill-formed input is lowercased in its ASCII
// letters only.
std::string lowercased(std::string_view text);

// The text without Unicode White_Space at either end (blanks, tabs, line
// breaks, no-break space, U+0085, U+2028 and the others).
std::string_view trimmedWhiteSpace(std::string_view text);

// Whether `needle` occurs in `text` starting and ending on grapheme-cluster
// boundaries: "e" is not found in "e" followed by a combining accent. An
// empty needle is found.
bool containsWholeClusters(std::string_view text, std::string_view needle);

// Whether `offset` is a grapheme-cluster boundary of `text` (the start and
// the end always are). ICU is asked only next to non-ASCII bytes.
bool isGraphemeBoundary(std::string_view text, std::size_t offset);

// Whether the bytes are well-formed UTF-8.
bool isWellFormedUtf8(std::string_view text);

// Calls `visit` with each user-perceived character (extended grapheme
// cluster) of a UTF-8 text, as byte ranges of it, in order.
void forEachGraphemeCluster(std::string_view text,
                            const std::function<void(std::string_view cluster)>& visit);

// The number of user-perceived characters.
std::size_t graphemeCount(std::string_view text);

}  // namespace quorvane
