// libFuzzer target for the old text property-list reader: whatever the bytes,
// reading ends in a tree or a PropertyListError, and a tree it read writes to
// a binary file that reads to the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/TextPropertyList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    PlistValue value;
    try {
        value = TextPropertyList::read(bytes);
    } catch (const PropertyListError&) {
        return 0;
    }
    if (!(BinaryPropertyList::read(BinaryPropertyList::write(value)) == value)) {
        std::abort();
    }
    return 0;
}
