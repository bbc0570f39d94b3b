#include "Sync/CacheTreeSearch.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

namespace quorvane {

namespace {

// Builds the outline while the parser walks the text. Every value either
// matters to the tree (the "tree" list, node objects, their "id" and
// "children") or is only validated.
class OutlineHandler : public JsonScanHandler<OutlineHandler> {
  public:
    explicit OutlineHandler(const CanonicalTextMatcher& id) : id_(id) {}

    CacheOutline outline;
    bool topIsObject = false;
    bool treeFound = false;
    bool treeValid = false;

    bool on_object_begin(json::error_code&) {
        const auto object = objects_++;
        firstKey_ = false;
        if (frames_.empty()) {
            topIsObject = true;
            frames_.push_back({Role::top, 0, 0, true});
            return true;
        }
        if (startValue(Value::object) == Role::node) {
            frames_.push_back({Role::node, static_cast<std::uint32_t>(outline.nodes.size()), 0, true});
            outline.nodes.push_back({.object = object});
            firstKey_ = true;
        } else {
            frames_.push_back({Role::skip, 0, 0, true});
        }
        return true;
    }

    bool on_object_end(std::size_t, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        firstKey_ = false;
        if (frame.role == Role::node) {
            const auto end = static_cast<std::uint32_t>(outline.nodes.size());
            if (end == frame.node + 1 && !outline.nodes[frame.node].idMatches) {
                outline.nodes.pop_back();
            } else {
                outline.nodes[frame.node].end = end;
            }
        }
        return true;
    }

    bool on_array_begin(json::error_code&) {
        if (frames_.empty()) {
            frames_.push_back({Role::skip, 0, 0, true});
            return true;
        }
        const Role role = startValue(Value::array);
        // A list of children keeps the node of the frame around it.
        frames_.push_back(
            {role, frames_.back().node, static_cast<std::uint32_t>(outline.nodes.size()), true});
        return true;
    }

    bool on_array_end(std::size_t size, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const auto end = static_cast<std::uint32_t>(outline.nodes.size());
        if (frame.role == Role::tree) {
            treeValid = frame.allObjects;
            outline.rootsBegin = frame.begin;
            outline.rootsEnd = end;
        } else if (frame.role == Role::children) {
            CacheOutlineNode& node = outline.nodes[frame.node];
            node.hasChildren = frame.allObjects;
            node.childrenNonEmpty = size > 0;
            node.childrenBegin = frame.begin;
            node.childrenEnd = end;
        }
        return true;
    }

    void on_piece(const char* data, std::size_t size, std::uint64_t offset) {
        piece_ = data;
        pieceSize_ = size;
        pieceOffset_ = offset;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (frames_.back().role != Role::skip) {
            text_.append(part.data(), part.size());
            keyInParts_ = true;
        }
        return true;
    }

    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        if (frames_.back().role == Role::skip) {
            return true;
        }
        if (firstKey_) {
            firstKey_ = false;
            if (!keyInParts_) {
                outline.nodes[frames_.back().node].offset = objectStartBefore(last.data());
            }
        }
        keyInParts_ = false;
        std::string_view key(last.data(), last.size());
        if (!text_.empty()) {
            text_.append(last.data(), last.size());
            key = text_;
        }
        key_ = key == "id"         ? Key::id
               : key == "children" ? Key::children
               : key == "tree"     ? Key::tree
                                   : Key::other;
        text_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (!inString_) {
            inString_ = true;
            readingId_ = startsId();
        }
        if (readingId_) {
            text_.append(part.data(), part.size());
        }
        return true;
    }

    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (!inString_) {
            readingId_ = startsId();
        }
        if (readingId_) {
            std::string_view id(last.data(), last.size());
            if (!text_.empty()) {
                text_.append(last.data(), last.size());
                id = text_;
            }
            outline.nodes[frames_.back().node].idMatches = id_.matches(id);
        }
        inString_ = false;
        readingId_ = false;
        text_.clear();
        return true;
    }

  private:
    friend JsonScanHandler;

    enum class Role { top, tree, node, children, skip };
    enum class Value { scalar, text, object, array };
    enum class Key { other, tree, id, children };

    struct Frame {
        Role role;
        // The node of a node object, or whose children a list holds.
        std::uint32_t node;
        // The first node made inside a list.
        std::uint32_t begin;
        // Whether every element of a list was an object.
        bool allObjects;
    };

    // What the value that starts here is, given where it stands. A later key
    // replaces what an earlier one of the same name gave, as in the parsed
    // document, so each field is reset before it is read again.
    Role startValue(Value value) {
        Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::top:
                if (key_ == Key::tree) {
                    treeFound = true;
                    treeValid = false;
                    outline.rootsBegin = outline.rootsEnd = 0;
                    return value == Value::array ? Role::tree : Role::skip;
                }
                return Role::skip;
            case Role::tree:
            case Role::children:
                if (value != Value::object) {
                    frame.allObjects = false;
                    return Role::skip;
                }
                return Role::node;
            case Role::node: {
                CacheOutlineNode& node = outline.nodes[frame.node];
                if (key_ == Key::id) {
                    node.idMatches = false;
                } else if (key_ == Key::children) {
                    node.hasChildren = false;
                    node.childrenNonEmpty = false;
                    node.childrenBegin = node.childrenEnd = 0;
                    return value == Value::array ? Role::children : Role::skip;
                }
                return Role::skip;
            }
            case Role::skip:
                return Role::skip;
        }
        return Role::skip;
    }

    bool scalar() {
        if (!frames_.empty()) {
            startValue(Value::scalar);
        }
        return true;
    }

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

    // Whether the text value that starts here is a node's "id".
    bool startsId() {
        if (frames_.empty()) {
            return false;
        }
        startValue(Value::text);
        return frames_.back().role == Role::node && key_ == Key::id;
    }

    const CanonicalTextMatcher& id_;
    std::vector<Frame> frames_;
    std::uint32_t objects_ = 0;
    Key key_ = Key::other;
    bool inString_ = false;
    bool readingId_ = false;
    // The next key is the first of a node object; the key being read came in parts.
    bool firstKey_ = false;
    bool keyInParts_ = false;
    // The piece of the text the parser is going through, and where it starts.
    const char* piece_ = nullptr;
    std::size_t pieceSize_ = 0;
    std::uint64_t pieceOffset_ = 0;
    // A key or an id read in pieces.
    std::string text_;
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
    if (!isWholeJson(parser, feed) || !handler.topIsObject || !handler.treeFound || !handler.treeValid) {
        return std::nullopt;
    }
    return std::move(handler.outline);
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
