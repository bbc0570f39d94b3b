#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane {

// The walk through the bookmark cache's "tree" that a streaming handler (for
// json::basic_parser) makes while the parser goes through the text, for the
// readers that each want other things of a node. It follows the top object's
// "tree" list, the node objects in it and their "children" lists into `tree`
// (whose `nodes` are in document order, a node before its descendants), as
// the parsed document has them: a later key replaces what an earlier one of
// the same name gave. Every other value is only validated.
//
// `Tree` has `nodes`, `rootsBegin` and `rootsEnd`; its node type has
// `hasChildren`, `childrenBegin`, `childrenEnd` and `end`. `Key` names the
// keys that matter, with at least `other`, `tree` and `children`. `Derived`
// reads its own keys of a node through these (it may keep them private and
// befriend this base):
//  - `static Key fieldKey(std::string_view key)`: the Key of a node key it
//    reads, else Key::other (this base tells "tree" and "children" itself);
//  - `void fieldStarts(Node&, Key)`: a value starts under that key of the
//    node, "children" too: what an earlier one of the same name gave is reset;
//  - `bool readsText(Node&, Key)`: whether a text value starting there is read,
//    and then `void takeText(std::string_view)` with it whole, escapes undone;
// and may hide the hooks below, which do nothing by default.
template <typename Derived, typename Tree, typename Key>
class CacheTreeScan : public JsonScanHandler<Derived> {
  public:
    using Node = typename decltype(Tree::nodes)::value_type;

    Tree tree;
    // The text's value is an object.
    bool topIsObject = false;
    // Its last "tree" is a list of objects, which the roots are.
    bool hasTree = false;

    bool on_object_begin(json::error_code&) {
        self().objectBegins();
        if (frames_.empty()) {
            topIsObject = true;
            frames_.push_back({Role::top, 0, 0, true});
            return true;
        }
        if (startValue(Value::object) == Role::node) {
            const auto node = static_cast<std::uint32_t>(tree.nodes.size());
            frames_.push_back({Role::node, node, 0, true});
            self().nodeBegins(tree.nodes.emplace_back());
        } else {
            frames_.push_back({Role::skip, 0, 0, true});
        }
        return true;
    }

    bool on_object_end(std::size_t, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.role == Role::node) {
            const auto end = static_cast<std::uint32_t>(tree.nodes.size());
            if (self().nodeEnds(tree.nodes[frame.node], end == frame.node + 1)) {
                tree.nodes[frame.node].end = end;
            } else {
                tree.nodes.pop_back();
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
        frames_.push_back({role, frames_.back().node, static_cast<std::uint32_t>(tree.nodes.size()), true});
        return true;
    }

    bool on_array_end(std::size_t size, json::error_code&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const auto end = static_cast<std::uint32_t>(tree.nodes.size());
        if (frame.role == Role::tree) {
            hasTree = frame.allObjects;
            tree.rootsBegin = frame.begin;
            tree.rootsEnd = end;
        } else if (frame.role == Role::children) {
            Node& node = tree.nodes[frame.node];
            node.hasChildren = frame.allObjects;
            node.childrenBegin = frame.begin;
            node.childrenEnd = end;
            self().childrenEnd(node, size);
        }
        return true;
    }

    // Keys are assembled inside skipped values too: they are few in a cache,
    // and telling them apart would cost every other key a look at its frame.
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        parts_.append(part.data(), part.size());
        keyInParts_ = true;
        return true;
    }

    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        const Frame& frame = frames_.back();
        if (frame.role == Role::node) {
            self().nodeKey(tree.nodes[frame.node], last.data(), !keyInParts_);
        }
        keyInParts_ = false;
        std::string_view key(last.data(), last.size());
        if (!parts_.empty()) {
            parts_.append(last.data(), last.size());
            key = parts_;
        }
        key_ = classify(key);
        parts_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (!inString_) {
            inString_ = true;
            readingText_ = textStarts();
        }
        if (readingText_) {
            parts_.append(part.data(), part.size());
        }
        return true;
    }

    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (!inString_) {
            readingText_ = textStarts();
        }
        if (readingText_) {
            std::string_view text(last.data(), last.size());
            if (!parts_.empty()) {
                parts_.append(last.data(), last.size());
                text = parts_;
            }
            self().takeText(text);
        }
        inString_ = false;
        readingText_ = false;
        parts_.clear();
        return true;
    }

  protected:
    // An object starts, node or not (the top one first).
    void objectBegins() {}
    // A node object starts; its node is the last of `tree.nodes`.
    void nodeBegins(Node&) {}
    // A key of a node object, before its Key is known: where its text
    // starts, and whether it was handed over whole (else it came in parts
    // and `key` is only the last of them).
    void nodeKey(Node&, const char*, bool) {}
    // A node object ended, with no node kept under it when `leaf`: whether
    // it stays.
    bool nodeEnds(Node&, bool) { return true; }
    // A "children" list of `size` elements ended.
    void childrenEnd(Node&, std::size_t) {}

  private:
    friend JsonScanHandler<Derived>;

    enum class Role { top, tree, node, children, skip };
    enum class Value { scalar, text, object, array };

    struct Frame {
        Role role;
        // The node of a node object, or whose children a list holds.
        std::uint32_t node;
        // The first node made inside a list.
        std::uint32_t begin;
        // Whether every element of a list was an object.
        bool allObjects;
    };

    Derived& self() { return static_cast<Derived&>(*this); }

    static Key classify(std::string_view key) {
        const Key field = Derived::fieldKey(key);
        if (field != Key::other) {
            return field;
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
                    hasTree = false;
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
                // Each branch ends with the reader's reset, so that nothing
                // has to be kept across it.
                Node& node = tree.nodes[frame.node];
                if (key_ == Key::children) {
                    node.hasChildren = false;
                    node.childrenBegin = node.childrenEnd = 0;
                    const Role role = value == Value::array ? Role::children : Role::skip;
                    self().fieldStarts(node, Key::children);
                    return role;
                }
                self().fieldStarts(node, key_);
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

    // Whether the text value that starts here is one the reader takes.
    bool textStarts() {
        if (frames_.empty()) {
            return false;
        }
        startValue(Value::text);
        const Frame& frame = frames_.back();
        return frame.role == Role::node && self().readsText(tree.nodes[frame.node], key_);
    }

    std::vector<Frame> frames_;
    Key key_ = Key::other;
    // The key being read came in parts.
    bool keyInParts_ = false;
    bool inString_ = false;
    bool readingText_ = false;
    // A key or a text read in parts.
    std::string parts_;
};

}  // namespace quorvane
