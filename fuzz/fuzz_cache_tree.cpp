// Reads arbitrary bytes as "bookmarks-cache.json" both ways the join can: the
// streamed read of the tree and the parsed document. Any difference in the
// nodes reached or in the error is a fault, and so is any crash. The popover's
// streamed scan of the permission status is held to the parsed document too,
// in the pieces it ships with and in pieces of a size the text's length
// chooses (so that the text keeps all its bytes).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Join/CacheTree.hpp"
#include "Join/SafariJoinAdapterError.hpp"
#include "PieceSizes.hpp"
#include "Platform/Json.hpp"
#include "Popover/CacheStatus.hpp"

namespace {

using namespace quorvane;

std::string describe(const CacheTree& tree, std::uint32_t begin, std::uint32_t end) {
    std::string text;
    for (std::uint32_t at = begin; at < end; at = tree.nodes[at].end) {
        const CacheTreeNode& node = tree.nodes[at];
        text += "{" + node.id + "\x1f" + node.title + "\x1f" + node.url;
        if (node.hasChildren) {
            text += "[" + describe(tree, node.childrenBegin, node.childrenEnd) + "]";
        }
        text += "}";
    }
    return text;
}

std::string streamed(std::string_view data) {
    SharedTextArena texts(256);
    try {
        const CacheTree tree = readCacheTree(data, texts);
        return describe(tree, tree.rootsBegin, tree.rootsEnd);
    } catch (const SafariJoinAdapterException& error) {
        return "error " + std::to_string(static_cast<int>(error.error()));
    }
}

std::string parsed(std::string_view data) {
    SharedTextArena texts(256);
    auto document = parseJson(data);
    if (!document || !document->is_object()) {
        return "error " + std::to_string(static_cast<int>(SafariJoinAdapterError::plistCacheMissing));
    }
    const json::array* tree = jsonObjectArray(document->get_object(), "tree");
    if (tree == nullptr) {
        return "error " + std::to_string(static_cast<int>(SafariJoinAdapterError::plistCacheMalformed));
    }
    const CacheTree nodes = collectCacheTree(*tree, texts);
    return describe(nodes, nodes.rootsBegin, nodes.rootsEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (streamed(text) != parsed(text)) {
        std::abort();
    }
    std::optional<json::object> document;
    if (auto value = parseJson(text); value && value->is_object()) {
        document = std::move(value->get_object());
    }
    if (scanCacheStatus(text) != cacheStatusOf(document)) {
        std::abort();
    }
    static constexpr std::string_view keys[] = {kPermissionStatusKey};
    const std::size_t pieceSize = fuzzing::kPieceSizes[size % std::size(fuzzing::kPieceSizes)];
    const JsonTopFields fields = scanJsonTopFields(jsonTextReader(text, pieceSize), keys);
    const json::value* status = document ? document->if_contains(kPermissionStatusKey) : nullptr;
    if (fields.isObject != document.has_value() || fields.isEmpty != (document && document->empty()) ||
        fields.values[0] != (status != nullptr ? std::optional(*status) : std::nullopt)) {
        std::abort();
    }
    return 0;
}
