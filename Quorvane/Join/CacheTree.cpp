/*
 * Turns a bookmark cache's "tree" into one flat vector of nodes in document order, each holding
 * its "id", "title" and "url" texts from the shared arena plus index ranges for its children and
 * descendants. readCacheTree streams the raw bytes through a parser whose handler hooks fill the
 * fields as keys and strings arrive, so no document is built. collectCacheTree walks an already
 * parsed array or object through collectNode and collectNodes, which recurse. Both paths give the
 * same layout, where a node's descendants directly follow it.
 */
#include "Join/CacheTree.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>

#include "Platform/HugePages.hpp"
#include "Sync/CacheTreeScan.hpp"

namespace quorvane {

namespace {

// The handler's fieldKey yields only id, title, url or other.
enum class NodeKey { other, tree, children, id, title, url };

// Builds the flat node list while the parser walks the text, with the "id",
// "title" and "url" of every node.
class CacheTreeHandler : public CacheTreeScan<CacheTreeHandler, CacheTree, NodeKey> {
  public:
    explicit CacheTreeHandler(SharedTextArena& texts) : texts_(texts) {}

  private:
    friend CacheTreeScan;

    static NodeKey fieldKey(std::string_view key) {
        if (key == "id") {
            return NodeKey::id;
        }
        if (key == "title") {
            return NodeKey::title;
        }
        if (key == "url") {
            return NodeKey::url;
        }
        return NodeKey::other;
    }

    // Clears the field as its key starts, so a repeated key whose value is not a string leaves ""
    // rather than the earlier text.
    void fieldStarts(CacheTreeNode& node, NodeKey key) {
        switch (key) {
            case NodeKey::id:
                node.id = {};
                break;
            case NodeKey::title:
                node.title = {};
                break;
            case NodeKey::url:
                node.url = {};
                break;
            default:
                break;
        }
    }

    // Remembers which field the coming string fills; false for keys that fill none.
    bool readsText(CacheTreeNode& node, NodeKey key) {
        target_ = fieldOf(node, key);
        return target_ != nullptr;
    }

    // Relies on a preceding readsText that returned true, since target_ is dereferenced unchecked.
    void takeText(std::string_view text) { *target_ = texts_.make(text); }

    static SharedText* fieldOf(CacheTreeNode& node, NodeKey key) {
        switch (key) {
            case NodeKey::id:
                return &node.id;
            case NodeKey::title:
                return &node.title;
            case NodeKey::url:
                return &node.url;
            default:
                return nullptr;
        }
    }

    SharedTextArena& texts_;
    // The field the text being read fills.
    SharedText* target_ = nullptr;
};

void collectNodes(const json::array& elements, SharedTextArena& texts, CacheTree& into);

void collectNode(const json::object& object, SharedTextArena& texts, CacheTree& into) {
    // Later code goes through into.nodes[index], not a reference, because the recursion below can
    // reallocate the vector.
    const auto index = static_cast<std::uint32_t>(into.nodes.size());
    into.nodes.emplace_back();
    into.nodes[index].raw = &object;
    auto textOf = [&](const json::value& value) {
        return value.is_string() ? texts.make(value.get_string()) : SharedText();
    };
    const json::array* children = nullptr;
    for (const auto& entry : object) {
        const std::string_view key = entry.key();
        if (key == "id") {
            into.nodes[index].id = textOf(entry.value());
        } else if (key == "title") {
            into.nodes[index].title = textOf(entry.value());
        } else if (key == "url") {
            into.nodes[index].url = textOf(entry.value());
        } else if (key == "children") {
            // Only the last "children" key counts, and only when every element is an object: [{},
            // 3] gives no children at all.
            const json::array* list = entry.value().if_array();
            const bool allObjects =
                list != nullptr &&
                std::all_of(list->begin(), list->end(), [](const json::value& v) { return v.is_object(); });
            children = allObjects ? list : nullptr;
        }
    }
    if (children != nullptr) {
        // Children and all their descendants fill [begin, nodes.size()). For a node at 0 with
        // children A (one child) and B: A is 1, its child 2, B 3, so the range is [1, 4) and B is
        // reached from A by jumping to nodes[1].end = 3.
        const auto begin = static_cast<std::uint32_t>(into.nodes.size());
        collectNodes(*children, texts, into);
        into.nodes[index].hasChildren = true;
        into.nodes[index].childrenBegin = begin;
        into.nodes[index].childrenEnd = static_cast<std::uint32_t>(into.nodes.size());
    }
    // With no children this is index + 1.
    into.nodes[index].end = static_cast<std::uint32_t>(into.nodes.size());
}

void collectNodes(const json::array& elements, SharedTextArena& texts, CacheTree& into) {
    for (const json::value& element : elements) {
        // Non-objects are skipped; only a root array can hold them, as collectNode recurses only
        // into all-object lists.
        if (const json::object* object = element.if_object()) {
            collectNode(*object, texts, into);
        }
    }
}

}  // namespace

CacheTree readCacheTree(std::string_view data, SharedTextArena& texts) {
    json::basic_parser<CacheTreeHandler> parser(jsonParseOptions(), texts);
    // A cache holds about one node for every 150 bytes; a little room to
    // spare spares the copy that growing a hundred thousand nodes costs.
    std::vector<CacheTreeNode>& nodes = parser.handler().tree.nodes;
    nodes.reserve(data.size() / 128);
    // Spans the reserved buffer, so it covers the nodes only while they fit that capacity.
    const HugePagesWhileFilling hugePages(nodes.data(), nodes.capacity() * sizeof(CacheTreeNode));
    json::error_code error;
    // The whole text in one call, as parseJson, so never stopped inside a
    // string and resumed: clear of the parser's overrun (jsonPieceEnd).
    const std::size_t used = parser.write_some(false, data.data(), data.size(), error);
    // Read as parseJson reads: white space after the value is taken with it.
    if (error || used != data.size() || !parser.done() || !parser.handler().topIsObject) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    CacheTreeHandler& handler = parser.handler();
    // The text was one object but had no usable "tree".
    if (!handler.hasTree) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMalformed);
    }
    return std::move(handler.tree);
}

CacheTree collectCacheTree(const json::array& tree, SharedTextArena& texts) {
    CacheTree result;
    collectNodes(tree, texts, result);
    // rootsBegin stays 0; roots are found by hopping from each root to its end, up to rootsEnd.
    result.rootsEnd = static_cast<std::uint32_t>(result.nodes.size());
    return result;
}

CacheTree collectCacheTree(const json::object& node, SharedTextArena& texts) {
    CacheTree result;
    collectNode(node, texts, result);
    result.rootsEnd = static_cast<std::uint32_t>(result.nodes.size());
    return result;
}

}  // namespace quorvane
