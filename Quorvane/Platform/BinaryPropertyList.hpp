#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/PropertyList.hpp"

namespace quorvane {

// The binary property-list format ("bplist00"), read and written in linear time.
//
// The reader takes any file as hostile: every offset, count, length and
// reference is checked against the file, nesting is limited, cycles are
// refused, and no value graph may expand beyond what the file's size allows
// (a file that references one container from many places cannot blow up into
// an exponential tree). Whatever is wrong gives a PropertyListError.
class BinaryPropertyList {
  public:
    static constexpr std::string_view kMagic = "bplist00";
    // Deeper nesting than this is refused on reading and on writing.
    static constexpr std::size_t kMaxDepth = 512;

    static bool hasBinaryHeader(std::string_view bytes) { return bytes.substr(0, kMagic.size()) == kMagic; }

    static PlistValue read(std::string_view bytes);

    // Serialises the whole tree. Equal texts, numbers, dates and data are
    // written once and shared; offsets and references take the fewest bytes
    // that hold them. Throws PropertyListError for a text that is not UTF-8 or
    // a tree nested deeper than kMaxDepth.
    static std::string write(const PlistValue& root);
};

}  // namespace quorvane
