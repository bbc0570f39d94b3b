#include "Platform/XmlPropertyList.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/UnicodeTranscoding.hpp"

namespace quorvane {

namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using OwnedNode = std::unique_ptr<void, PlistFree>;
template <typename T>
using Owned = std::unique_ptr<T, MallocFree>;

[[noreturn]] void fail(const char* detail) {
    throw PropertyListError(detail);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// libplist's own parser and its release of the tree recurse once per level, so
// too deep a document is refused before it is handed over. Tags inside
// comments or CDATA are counted too, which can only make the count larger.
void checkNesting(std::string_view xml) {
    std::size_t depth = 0;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        std::string_view rest = xml.substr(at + 1);
        bool closing = !rest.empty() && rest[0] == '/';
        if (closing) {
            rest.remove_prefix(1);
        }
        std::size_t nameLength = startsWith(rest, "array") ? 5 : startsWith(rest, "dict") ? 4 : 0;
        if (nameLength == 0 || rest.size() == nameLength) {
            continue;
        }
        char after = rest[nameLength];
        if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\n' && after != '\r') {
            continue;
        }
        if (closing) {
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        std::size_t end = rest.find('>');
        if (end == std::string_view::npos) {
            return;
        }
        if (end > 0 && rest[end - 1] == '/') {
            continue;
        }
        if (++depth > BinaryPropertyList::kMaxDepth) {
            fail("nested too deeply");
        }
    }
}

// libplist 2.2 keeps an integer's 64 bits and a private flag for values above
// INT64_MAX, which only its binary writer reveals: such a value is written as
// a 128-bit integer.
bool isLargeUnsignedNode(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    Owned<char> owned(bytes);
    return bytes != nullptr && length > 8 && static_cast<unsigned char>(bytes[8]) == 0x14;
}

void checkDepth(std::size_t depth) {
    if (depth >= BinaryPropertyList::kMaxDepth) {
        fail("nested too deeply");
    }
}

PlistBytes checkedText(const char* text, std::size_t length) {
    std::string_view view(text, length);
    if (!isValidUtf8(view)) {
        fail("text is not UTF-8");
    }
    return PlistBytes(view);
}

PlistValue convert(plist_t node, std::size_t depth) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return PlistValue::fromBool(flag != 0);
        }
        case PLIST_UINT: {
            uint64_t bits = 0;
            plist_get_uint_val(node, &bits);
            if ((bits >> 63) != 0 && isLargeUnsignedNode(node)) {
                return PlistValue::fromUnsigned(bits);
            }
            return PlistValue::fromInteger(static_cast<std::int64_t>(bits));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return PlistValue::fromReal(number);
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            return PlistValue::fromDate(static_cast<double>(seconds) + static_cast<double>(micros) / 1e6);
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            Owned<char> owned(text);
            return PlistValue::fromString(text == nullptr ? PlistBytes()
                                                          : checkedText(text, std::strlen(text)));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Owned<char> owned(bytes);
            return PlistValue::fromData(bytes == nullptr ? std::string_view()
                                                         : std::string_view(bytes, length));
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PlistValue::fromUid(value);
        }
        case PLIST_ARRAY: {
            checkDepth(depth);
            PlistArray array;
            array.reserve(plist_array_get_size(node));
            plist_array_iter rawIterator = nullptr;
            plist_array_new_iter(node, &rawIterator);
            Owned<void> iterator(rawIterator);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, rawIterator, &item);
                if (item == nullptr) {
                    break;
                }
                array.push_back(convert(item, depth + 1));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            checkDepth(depth);
            PlistDictionary dictionary;
            dictionary.reserve(plist_dict_get_size(node));
            plist_dict_iter rawIterator = nullptr;
            plist_dict_new_iter(node, &rawIterator);
            Owned<void> iterator(rawIterator);
            for (;;) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, rawIterator, &rawKey, &item);
                Owned<char> key(rawKey);
                if (item == nullptr) {
                    break;
                }
                PlistBytes keyBytes =
                    rawKey == nullptr ? PlistBytes() : checkedText(rawKey, std::strlen(rawKey));
                if (!dictionary.insert(std::move(keyBytes), convert(item, depth + 1))) {
                    fail("dictionary holds a key twice");
                }
            }
            // The XML form has no UID element: UIDs are written as {"CF$UID": n}.
            if (dictionary.size() == 1) {
                const PlistValue* uid = dictionary.find("CF$UID");
                auto number = uid != nullptr ? uid->unsignedInteger() : std::nullopt;
                if (number && *number <= UINT32_MAX) {
                    return PlistValue::fromUid(*number);
                }
            }
            return PlistValue(std::move(dictionary));
        }
        default:
            fail("unsupported value");
    }
}

}  // namespace

bool XmlPropertyList::hasXmlHeader(std::string_view bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return false;
    }
    bytes.remove_prefix(first);
    return startsWith(bytes, "<?xml") || startsWith(bytes, "<!DOCTYPE plist") || startsWith(bytes, "<plist");
}

PlistValue XmlPropertyList::read(std::string_view bytes) {
    if (!hasXmlHeader(bytes)) {
        fail("not an XML property list");
    }
    // libplist does not expect a byte-order mark.
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    if (bytes.size() > UINT32_MAX) {
        fail("file too large");
    }
    checkNesting(bytes);
    plist_t raw = nullptr;
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    OwnedNode root(raw);
    if (root == nullptr) {
        // A document that stops before its closing tag was cut short; one
        // that has it is malformed within.
        const std::size_t last = bytes.find_last_not_of(" \t\r\n");
        const bool closed = last != std::string_view::npos && bytes.substr(0, last + 1).ends_with("</plist>");
        if (!closed) {
            throw PropertyListError("XML property list ends before its closing tag", true);
        }
        fail("malformed XML property list");
    }
    return convert(root.get(), 0);
}

}  // namespace quorvane
