// Reads arbitrary bytes as "bookmarks-cache.json" both ways the extension's
// reads can: straight from the bytes, handed over in pieces of a size the
// first byte chooses (PieceSizes.hpp), and from the parsed document.
// "checkPermission" and "waitForUpdate" read the top-level "timestamp" and
// "permissionStatus", "get" and "getChildren" search the tree for an id the
// first byte chooses too; any difference in what they answer is a fault, and
// so is any crash.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "PieceSizes.hpp"
#include "Platform/Json.hpp"
#include "Sync/CacheTreeSearch.hpp"

namespace {

using namespace quorvane;
using fuzzing::kPieceSizes;

constexpr std::string_view kStampKeys[] = {"timestamp", "permissionStatus"};
const char* const kIds[] = {"a", "b", "", "root____", "caf\u00e9"};

std::string describe(const std::optional<json::value>& value) {
    if (!value) {
        return "absent";
    }
    if (value->is_array() || value->is_object()) {
        return std::string(json::to_string(value->kind()));
    }
    return std::string(json::to_string(value->kind())) + " " + serializeJson(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t pieceSize = kPieceSizes[data[0] % std::size(kPieceSizes)];
    const char* const id = kIds[(data[0] / std::size(kPieceSizes)) % std::size(kIds)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto value = parseJson(text);
    const json::object* document = value && value->is_object() ? &value->get_object() : nullptr;
    const JsonTopFields fields = scanJsonTopFields(jsonTextReader(text, pieceSize), kStampKeys);
    if (fields.isObject != (document != nullptr) ||
        fields.isEmpty != (document != nullptr && document->empty())) {
        std::abort();
    }
    for (std::size_t i = 0; i < std::size(kStampKeys); ++i) {
        const json::value* field = document != nullptr ? jsonField(*document, kStampKeys[i]) : nullptr;
        if (describe(fields.values[i]) != describe(field != nullptr ? std::optional(*field) : std::nullopt)) {
            std::abort();
        }
    }

    const json::array* tree = document != nullptr ? jsonObjectArray(*document, "tree") : nullptr;
    {
        const auto streamedNode = findCacheNode(jsonTextReader(text, pieceSize), id);
        const json::object* parsedNode = tree != nullptr ? findCacheNode(*tree, id) : nullptr;
        if (streamedNode.has_value() != (parsedNode != nullptr) ||
            (parsedNode != nullptr && serializeJson(*streamedNode) != serializeJson(*parsedNode))) {
            std::abort();
        }
        const json::array streamedChildren = findCacheChildren(jsonTextReader(text, pieceSize), id);
        const json::array parsedChildren = tree != nullptr ? findCacheChildren(*tree, id) : json::array();
        if (serializeJson(streamedChildren) != serializeJson(parsedChildren)) {
            std::abort();
        }
    }
    return 0;
}
