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
    // key twice and for nesting deeper than BinaryPropertyList::kMaxDepth.
    static PlistValue read(std::string_view bytes);
};

}  // namespace quorvane
