#include "Join/CacheTree.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <string>

#include "Platform/HugePages.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kRootId = "root____";

// Builds the flat node list while the parser walks the text. Every value
// either matters to the tree (the "tree" list, node objects, their "id",
// "title", "url" and "children") or is skipped without being kept.
class CacheTreeHandler : public JsonScanHandler<CacheTreeHandler> {
  public:
    explicit CacheTreeHandler(SharedTextArena& texts) : texts_(texts) {}

    CacheTree tree;
    bool topIsObject = false;
    bool treeFound = false;
    bool treeValid = false;

    bool on_object_begin(json::error_code&) {
        if (frames_.empty()) {
            topIsObject = true;
            frames_.push_back({Role::top, 0, 0, true});
            return true;
        }
        switch (startValue(Value::object)) {
            case Role::node:
                frames_.push_back({Role::node, static_cast<std::uint32_t>(tree.nodes.size()), 0, true});
                tree.nodes.emplace_back();
                break;
            default:
                frames_.push_back({Role::skip, 0, 0, true});
                break;
        }
        return true;
    }

    bool on_object_end(std::size_t, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.role == Role::node) {
            tree.nodes[frame.node].end = static_cast<std::uint32_t>(tree.nodes.size());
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
        frames_.push_back({role, frames_.back().node, static_cast<std::uint32_t>(tree.nodes.size()), true});
        return true;
    }

    bool on_array_end(std::size_t, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const auto end = static_cast<std::uint32_t>(tree.nodes.size());
        if (frame.role == Role::tree) {
            treeValid = frame.allObjects;
            tree.rootsBegin = frame.begin;
            tree.rootsEnd = end;
        } else if (frame.role == Role::children) {
            CacheTreeNode& node = tree.nodes[frame.node];
            node.hasChildren = frame.allObjects;
            node.childrenBegin = frame.begin;
            node.childrenEnd = end;
        }
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        keyBuffer_.append(part.data(), part.size());
        return true;
    }

    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        std::string_view key(last.data(), last.size());
        if (!keyBuffer_.empty()) {
            keyBuffer_.append(last.data(), last.size());
            key = keyBuffer_;
        }
        key_ = classify(key);
        keyBuffer_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (!inString_) {
            inString_ = true;
            target_ = textTarget();
        }
        if (target_ != nullptr) {
            stringBuffer_.append(part.data(), part.size());
        }
        return true;
    }

    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (!inString_) {
            target_ = textTarget();
        }
        if (target_ != nullptr) {
            if (stringBuffer_.empty()) {
                *target_ = texts_.make(std::string_view(last.data(), last.size()));
            } else {
                stringBuffer_.append(last.data(), last.size());
                *target_ = texts_.make(stringBuffer_);
            }
        }
        inString_ = false;
        target_ = nullptr;
        stringBuffer_.clear();
        return true;
    }

  private:
    friend JsonScanHandler;

    enum class Role { top, tree, node, children, skip };
    enum class Value { scalar, text, object, array };
    enum class Key { other, tree, id, title, url, children };

    struct Frame {
        Role role;
        // The node of a node object, or whose children a list holds.
        std::uint32_t node;
        // The first node made inside a list.
        std::uint32_t begin;
        // Whether every element of a list was an object.
        bool allObjects;
    };

    static Key classify(std::string_view key) {
        if (key == "id") {
            return Key::id;
        }
        if (key == "title") {
            return Key::title;
        }
        if (key == "url") {
            return Key::url;
        }
        if (key == "children") {
            return Key::children;
        }
        if (key == "tree") {
            return Key::tree;
        }
        return Key::other;
    }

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
                    tree.rootsBegin = tree.rootsEnd = 0;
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
                CacheTreeNode& node = tree.nodes[frame.node];
                switch (key_) {
                    case Key::id:
                        node.id = {};
                        break;
                    case Key::title:
                        node.title = {};
                        break;
                    case Key::url:
                        node.url = {};
                        break;
                    case Key::children:
                        node.hasChildren = false;
                        node.childrenBegin = node.childrenEnd = 0;
                        return value == Value::array ? Role::children : Role::skip;
                    default:
                        break;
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

    // The field a text value fills, if any.
    SharedText* textTarget() {
        if (frames_.empty()) {
            return nullptr;
        }
        startValue(Value::text);
        const Frame& frame = frames_.back();
        if (frame.role != Role::node) {
            return nullptr;
        }
        CacheTreeNode& node = tree.nodes[frame.node];
        switch (key_) {
            case Key::id:
                return &node.id;
            case Key::title:
                return &node.title;
            case Key::url:
                return &node.url;
            default:
                return nullptr;
        }
    }

    SharedTextArena& texts_;
    std::vector<Frame> frames_;
    Key key_ = Key::other;
    std::string keyBuffer_;
    bool inString_ = false;
    SharedText* target_ = nullptr;
    std::string stringBuffer_;
};

void collectNodes(const json::array& elements, SharedTextArena& texts, CacheTree& into);

void collectNode(const json::object& object, SharedTextArena& texts, CacheTree& into) {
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
            const json::array* list = entry.value().if_array();
            const bool allObjects =
                list != nullptr &&
                std::all_of(list->begin(), list->end(), [](const json::value& v) { return v.is_object(); });
            children = allObjects ? list : nullptr;
        }
    }
    if (children != nullptr) {
        const auto begin = static_cast<std::uint32_t>(into.nodes.size());
        collectNodes(*children, texts, into);
        into.nodes[index].hasChildren = true;
        into.nodes[index].childrenBegin = begin;
        into.nodes[index].childrenEnd = static_cast<std::uint32_t>(into.nodes.size());
    }
    into.nodes[index].end = static_cast<std::uint32_t>(into.nodes.size());
}

void collectNodes(const json::array& elements, SharedTextArena& texts, CacheTree& into) {
    for (const json::value& element : elements) {
        if (const json::object* object = element.if_object()) {
            collectNode(*object, texts, into);
        }
    }
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

CacheTree readCacheTree(std::string_view data, SharedTextArena& texts) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<CacheTreeHandler> parser(options, texts);
    // A cache holds about one node for every 150 bytes; a little room to
    // spare spares the copy that growing a hundred thousand nodes costs.
    std::vector<CacheTreeNode>& nodes = parser.handler().tree.nodes;
    nodes.reserve(data.size() / 128);
    const HugePagesWhileFilling hugePages(nodes.data(), nodes.capacity() * sizeof(CacheTreeNode));
    json::error_code error;
    const std::size_t used = parser.write_some(false, data.data(), data.size(), error);
    const bool onlySpaceAfter = std::all_of(
        data.begin() + static_cast<std::ptrdiff_t>(std::min(used, data.size())), data.end(), isJsonSpace);
    if (error || !parser.done() || !onlySpaceAfter || !parser.handler().topIsObject) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    CacheTreeHandler& handler = parser.handler();
    if (!handler.treeFound || !handler.treeValid) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMalformed);
    }
    return std::move(handler.tree);
}

CacheTree collectCacheTree(const json::array& tree, SharedTextArena& texts) {
    CacheTree result;
    collectNodes(tree, texts, result);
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
