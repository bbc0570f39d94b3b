#pragma once

#include <string_view>

#include "Platform/PropertyList.hpp"

namespace quorvane {

// The old text property-list format, read only:
//
//   { Children = ( { Title = "A \"quoted\" title"; URLString = "https://a/"; } ); Version = 1; }
//
// Dictionaries in braces with "key = value;" entries, arrays in parentheses
// separated by commas (a trailing comma allowed), data as hexadecimal digits
// in angle brackets, and strings either quoted (with C-style escapes, \U and
// four hexadecimal digits for a UTF-16 unit, octal escapes for ASCII) or bare
// runs of letters, digits and _$/:.- characters. Every scalar is a string: the
// format has no numbers, Booleans or dates. // and /* */ comments are white
// space. A file that holds no single value is read as the body of a dictionary
// without braces ("key = value;" entries, or "key;" for a key that is its own
// value), as strings files are.
class TextPropertyList {
  public:
    // True when the first thing after an optional byte-order mark, white space
    // and comments could begin a value of this format.
    static bool hasTextHeader(std::string_view bytes);

    // Throws PropertyListError for text that is not UTF-8, that does not
    // follow the format, for a dictionary holding a key twice and for nesting
    // deeper than BinaryPropertyList::kMaxDepth.
    static PlistValue read(std::string_view bytes);
};

}  // namespace quorvane
