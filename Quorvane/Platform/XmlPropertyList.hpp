#pragma once

#include <string_view>

#include "Platform/PropertyList.hpp"

namespace quorvane {

// The XML property-list format, read through libplist and turned into our tree.
class XmlPropertyList {
  public:
    // True when the bytes begin, after an optional byte-order mark and white
    // space, like an XML document or a bare <plist> element.
    static bool hasXmlHeader(std::string_view bytes);

    // Throws PropertyListError for anything that is no well-formed XML
    // property list, for texts that are not UTF-8, for a dictionary holding a
    // key twice, for nesting deeper than BinaryPropertyList::kMaxDepth and for
    // a date that is no YYYY-MM-DDTHH:MM:SSZ (or that form with its smaller
    // units left out) of a day and time that exist in the years 1 to 9999.
    // Dates are read to the second over that whole range.
    static PlistValue read(std::string_view bytes);
};

}  // namespace quorvane
