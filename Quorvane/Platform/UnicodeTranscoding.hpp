#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Appends one Unicode scalar value as UTF-8.
void appendUtf8(std::uint32_t scalar, std::string& out);

// Appends `unitCount` big-endian UTF-16 code units as UTF-8. False, with `out`
// in an unspecified state, when a surrogate is unpaired.
bool appendUtf16BigEndianAsUtf8(const unsigned char* units, std::size_t unitCount, std::string& out);

// Appends well-formed UTF-8 as big-endian UTF-16 and returns the number of code
// units written; nothing is appended and 0 returned for ill-formed input.
std::size_t appendUtf8AsUtf16BigEndian(std::string_view text, std::string& out);

}  // namespace quorvane
