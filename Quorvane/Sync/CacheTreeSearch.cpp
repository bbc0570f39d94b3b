#include "Sync/CacheTreeSearch.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

#include "Sync/CacheTreeScan.hpp"

namespace quorvane {

namespace {

enum class OutlineKey { other, tree, children, id };

// Builds the outline while the parser walks the text: whether each node's
// "id" matches, where its text starts, and whether its "children" list has
// any element.
class OutlineHandler : public CacheTreeScan<OutlineHandler, CacheOutline, OutlineKey> {
  public:
    explicit OutlineHandler(const CanonicalTextMatcher& id) : id_(id) {}

    void on_piece(const char* data, std::size_t size, std::uint64_t offset) {
        piece_ = data;
        pieceSize_ = size;
        pieceOffset_ = offset;
    }

  private:
    friend CacheTreeScan;

    static OutlineKey fieldKey(std::string_view key) {
        return key == "id" ? OutlineKey::id : OutlineKey::other;
    }

    void fieldStarts(CacheOutlineNode& node, OutlineKey key) {
        if (key == OutlineKey::id) {
            node.idMatches = false;
        } else if (key == OutlineKey::children) {
            node.childrenNonEmpty = false;
        }
    }

    bool readsText(CacheOutlineNode& node, OutlineKey key) {
        if (key != OutlineKey::id) {
            return false;
        }
        idOf_ = &node;
        return true;
    }

    void takeText(std::string_view id) { idOf_->idMatches = id_.matches(id); }

    void objectBegins() { ++objects_; }

    void nodeBegins(CacheOutlineNode& node) {
        node.object = objects_ - 1;
        firstKey_ = true;
    }

    void nodeKey(CacheOutlineNode& node, const char* key, bool whole) {
        if (firstKey_) {
            firstKey_ = false;
            if (whole) {
                node.offset = objectStartBefore(key);
            }
        }
    }

    // Neither search can answer with or through a node whose id does not
    // match and under which no node is kept.
    bool nodeEnds(const CacheOutlineNode& node, bool leaf) {
        firstKey_ = false;
        return !leaf || node.idMatches;
    }

    void childrenEnd(CacheOutlineNode& node, std::size_t size) { node.childrenNonEmpty = size > 0; }

    // Where the object whose first key is `key` starts. A key read whole
    // from the piece lies right behind its quote, and only white space
    // parts that from the object's "{"; an escaped key is handed over from
    // the parser's own buffer, and an object may start in an earlier piece:
    // those are not told.
    std::uint64_t objectStartBefore(const char* key) const {
        if (piece_ == nullptr || key <= piece_ || key > piece_ + pieceSize_ || key[-1] != '"') {
            return kUnknownOffset;
        }
        for (const char* at = key - 1; at > piece_;) {
            --at;
            switch (*at) {
                case '{':
                    return pieceOffset_ + static_cast<std::uint64_t>(at - piece_);
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    continue;
                default:
                    return kUnknownOffset;
            }
        }
        return kUnknownOffset;
    }

    const CanonicalTextMatcher& id_;
    // The objects begun so far.
    std::uint32_t objects_ = 0;
    // The next key is the first of a node object.
    bool firstKey_ = false;
    // The node whose id is being read.
    CacheOutlineNode* idOf_ = nullptr;
    // The piece of the text the parser is going through, and where it starts.
    const char* piece_ = nullptr;
    std::size_t pieceSize_ = 0;
    std::uint64_t pieceOffset_ = 0;
};

void collectNodes(const json::array& elements, const CanonicalTextMatcher& id, CacheOutline& into);

void collectNode(const json::object& object, const CanonicalTextMatcher& id, CacheOutline& into) {
    const auto index = static_cast<std::uint32_t>(into.nodes.size());
    into.nodes.emplace_back();
    into.raw.push_back(&object);
    const json::value* nodeId = jsonField(object, "id");
    into.nodes[index].idMatches =
        nodeId != nullptr && nodeId->is_string() && id.matches(nodeId->get_string());
    if (const json::array* children = jsonObjectArray(jsonField(object, "children"))) {
        const auto begin = static_cast<std::uint32_t>(into.nodes.size());
        collectNodes(*children, id, into);
        into.nodes[index].hasChildren = true;
        into.nodes[index].childrenNonEmpty = !children->empty();
        into.nodes[index].childrenBegin = begin;
        into.nodes[index].childrenEnd = static_cast<std::uint32_t>(into.nodes.size());
    }
    into.nodes[index].end = static_cast<std::uint32_t>(into.nodes.size());
}

void collectNodes(const json::array& elements, const CanonicalTextMatcher& id, CacheOutline& into) {
    for (const json::value& element : elements) {
        collectNode(element.get_object(), id, into);
    }
}

std::optional<std::uint32_t> nodeIn(const CacheOutline& outline, std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t at = begin; at < end; at = outline.nodes[at].end) {
        const CacheOutlineNode& node = outline.nodes[at];
        if (node.idMatches) {
            return at;
        }
        if (node.hasChildren) {
            if (auto found = nodeIn(outline, node.childrenBegin, node.childrenEnd)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parentIn(const CacheOutline& outline, std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t at = begin; at < end; at = outline.nodes[at].end) {
        const CacheOutlineNode& node = outline.nodes[at];
        if (node.idMatches) {
            if (node.hasChildren && node.childrenNonEmpty) {
                return at;
            }
            return std::nullopt;
        }
        if (node.hasChildren) {
            if (auto found = parentIn(outline, node.childrenBegin, node.childrenEnd)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// The node's object, parsed from where the outline's pass saw it start, or
// else found again by its place among the objects.
std::optional<json::object> parseOutlineNode(const JsonTextReader& data, const CacheOutlineNode& node) {
    if (node.offset != kUnknownOffset) {
        return parseJsonObjectFrom(data, node.offset);
    }
    return parseJsonObjectAt(data, node.object);
}

}  // namespace

std::optional<CacheOutline> readCacheOutline(const JsonTextReader& data, const CanonicalTextMatcher& id) {
    json::basic_parser<OutlineHandler> parser(jsonParseOptions(), id);
    const JsonFeed feed = feedJson(parser, data, 0, false);
    OutlineHandler& handler = parser.handler();
    if (!isWholeJson(parser, feed) || !handler.topIsObject || !handler.hasTree) {
        return std::nullopt;
    }
    return std::move(handler.tree);
}

CacheOutline collectCacheOutline(const json::array& tree, const CanonicalTextMatcher& id) {
    CacheOutline outline;
    collectNodes(tree, id, outline);
    outline.rootsEnd = static_cast<std::uint32_t>(outline.nodes.size());
    return outline;
}

std::optional<std::uint32_t> findOutlineNode(const CacheOutline& outline) {
    return nodeIn(outline, outline.rootsBegin, outline.rootsEnd);
}

std::optional<std::uint32_t> findOutlineParent(const CacheOutline& outline) {
    return parentIn(outline, outline.rootsBegin, outline.rootsEnd);
}

std::optional<json::object> findCacheNode(const JsonTextReader& data, std::string_view id) {
    const auto outline = readCacheOutline(data, CanonicalTextMatcher(id));
    const auto found = outline ? findOutlineNode(*outline) : std::nullopt;
    if (!found) {
        return std::nullopt;
    }
    return parseOutlineNode(data, outline->nodes[*found]);
}

json::array findCacheChildren(const JsonTextReader& data, std::string_view parentId) {
    const auto outline = readCacheOutline(data, CanonicalTextMatcher(parentId));
    const auto found = outline ? findOutlineParent(*outline) : std::nullopt;
    if (!found) {
        return json::array();
    }
    // The parent's last "children" key is the list the outline followed.
    auto parent = parseOutlineNode(data, outline->nodes[*found]);
    json::value* children = parent ? parent->if_contains("children") : nullptr;
    if (children == nullptr || jsonObjectArray(children) == nullptr) {
        return json::array();
    }
    return std::move(children->get_array());
}

const json::object* findCacheNode(const json::array& tree, std::string_view id) {
    const CacheOutline outline = collectCacheOutline(tree, CanonicalTextMatcher(id));
    const auto found = findOutlineNode(outline);
    return found ? outline.raw[*found] : nullptr;
}

json::array findCacheChildren(const json::array& tree, std::string_view parentId) {
    const CacheOutline outline = collectCacheOutline(tree, CanonicalTextMatcher(parentId));
    const auto found = findOutlineParent(outline);
    return found ? *jsonObjectArray(jsonField(*outline.raw[*found], "children")) : json::array();
}

}  // namespace quorvane
