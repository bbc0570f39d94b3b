#pragma once

#include <string>
#include <string_view>

#include "Platform/PropertyList.hpp"

namespace quorvane {

// Reading property lists in any format we support, and writing them back.
class PropertyListSerialization {
  public:
    // Text is the old text format, which is read but never written.
    enum class Format { Binary, Xml, Text };

    // Picks the format from the file's header. Throws PropertyListError for
    // content in no known format or damaged content.
    static PlistValue read(std::string_view bytes, Format* format = nullptr);

    // The binary form, the only one this program writes.
    static std::string write(const PlistValue& root);
};

}  // namespace quorvane
