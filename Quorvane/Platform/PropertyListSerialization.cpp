/*
 * Reads a property list by testing its header as binary first, then XML, then the old text format,
 * and hands the bytes to the first reader whose header matches. Content that matches none of them
 * throws PropertyListError. Writing always produces the binary form.
 */
#include "Platform/PropertyListSerialization.hpp"

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/TextPropertyList.hpp"
#include "Platform/XmlPropertyList.hpp"

namespace quorvane {

PlistValue PropertyListSerialization::read(std::string_view bytes, Format* format) {
    if (BinaryPropertyList::hasBinaryHeader(bytes)) {
        // The format is reported only when the caller passes a pointer for it.
        if (format != nullptr) {
            *format = Format::Binary;
        }
        return BinaryPropertyList::read(bytes);
    }
    if (XmlPropertyList::hasXmlHeader(bytes)) {
        if (format != nullptr) {
            *format = Format::Xml;
        }
        return XmlPropertyList::read(bytes);
    }
    if (TextPropertyList::hasTextHeader(bytes)) {
        if (format != nullptr) {
            *format = Format::Text;
        }
        return TextPropertyList::read(bytes);
    }
    throw PropertyListError("content is not a property list in a known format");
}

std::string PropertyListSerialization::write(const PlistValue& root) {
    return BinaryPropertyList::write(root);
}

}  // namespace quorvane
