/*
 * Packs a bookmark forest into one string holding all its texts and one vector of fixed-size nodes
 * in pre-order, and rebuilds the forest from them. The constructor walks the forest once to size
 * both blocks, then `pack` appends each node before its children. Most texts are stored once per
 * node; types are shared across all nodes through the `Packing` list, and a parent id is reused
 * when it equals the enclosing node's id or the last parent id stored. `unpack` reads `nodes_` in
 * the same pre-order with one shared cursor, and each node's `childCount` says how many of the
 * following subtrees are its children.
 */
#include "Sync/PackedForest.hpp"

#include <limits>
#include <stdexcept>

namespace quorvane {

namespace {

// Adds up the bytes of every id, title and url, recursing into children, and adds one to `count`
// for each node, so the caller must start `count` at zero. Types and parent ids are left out; the
// constructor's slack covers them.
std::size_t textBytes(const std::vector<BookmarkNode>& nodes, std::size_t& count) {
    std::size_t bytes = 0;
    for (const BookmarkNode& node : nodes) {
        ++count;
        bytes += node.id.size() + node.title.size() + (node.url ? node.url->size() : 0);
        if (node.children) {
            bytes += textBytes(*node.children, count);
        }
    }
    return bytes;
}

}  // namespace

PackedForest::PackedForest(const std::vector<BookmarkNode>& forest) {
    // Sized once: the ids, titles and addresses, and a little for the types
    // and the few parent ids that are not the id of the node above.
    std::size_t count = 0;
    const std::size_t bytes = textBytes(forest, count);
    // The 256 extra bytes are only a guess; if the types and parent ids need more, `append` grows
    // the string as usual.
    texts_.reserve(bytes + 256);
    nodes_.reserve(count);
    roots_ = forest.size();
    Packing packing;
    pack(forest, nullptr, packing);
}

PackedForest::Text PackedForest::store(std::string_view text) {
    // The sum is computed in `size_t`, so any text that would push the end past 2^32−1 is refused
    // before an offset or size is cut down to 32 bits.
    if (texts_.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("bookmark tree too large to keep");
    }
    const Text stored{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text.size())};
    texts_.append(text);
    return stored;
}

// A linear scan over the texts already shared, which stays short because only a few distinct types
// ever reach it. Equal texts return the same stretch.
PackedForest::Text PackedForest::storeShared(std::string_view text, std::vector<Text>& shared) {
    for (const Text& known : shared) {
        if (view(known) == text) {
            return known;
        }
    }
    shared.push_back(store(text));
    return shared.back();
}

// `parentId` is the stored id of the node whose children `nodes` are, or null for the roots. It
// lets a child's parent id point at that stretch instead of copying it.
void PackedForest::pack(const std::vector<BookmarkNode>& nodes, const Text* parentId, Packing& packing) {
    for (const BookmarkNode& source : nodes) {
        Node node;
        node.id = store(source.id);
        node.type = storeShared(source.type, packing.types);
        node.title = store(source.title);
        if (source.url) {
            node.url = store(*source.url);
            node.present |= kUrl;
        }
        if (source.parentId) {
            // Nearly always the id of the node above it, or that of the root
            // for every top-level node.
            if (parentId != nullptr && view(*parentId) == *source.parentId) {
                node.parentId = *parentId;
            } else if (view(packing.lastParentId) == *source.parentId) {
                node.parentId = packing.lastParentId;
            } else {
                node.parentId = store(*source.parentId);
                packing.lastParentId = node.parentId;
            }
            node.present |= kParentId;
        }
        if (source.dateAdded) {
            node.dateAdded = *source.dateAdded;
            node.present |= kDateAdded;
        }
        if (source.index) {
            node.index = *source.index;
            node.present |= kIndex;
        }
        if (source.children) {
            node.childCount = static_cast<std::uint32_t>(source.children->size());
            node.present |= kChildren;
        }
        // The recursion gets a pointer to this local copy, not into `nodes_`, whose elements could
        // move if the vector grew.
        const Text id = node.id;
        // The node goes in before its children. This is the pre-order that `childCount` and
        // `unpack` depend on.
        nodes_.push_back(node);
        if (source.children) {
            pack(*source.children, &id, packing);
        }
    }
}

std::vector<BookmarkNode> PackedForest::unpack() const {
    std::size_t at = 0;
    return unpack(at, roots_);
}

// `at` is shared by every level and moves past each node read, descendants included. Example:
// roots A (children B, C) and D are packed as A,B,C,D. `unpack(at=0, 2)` reads A, and the nested
// call reads B and C, leaving `at`=3. The loop then reads D.
std::vector<BookmarkNode> PackedForest::unpack(std::size_t& at, std::size_t count) const {
    std::vector<BookmarkNode> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Node& packed = nodes_[at++];
        BookmarkNode& node = nodes.emplace_back();
        node.id = view(packed.id);
        node.type = view(packed.type);
        node.title = view(packed.title);
        if (packed.present & kUrl) {
            node.url.emplace(view(packed.url));
        }
        if (packed.present & kChildren) {
            // The children must be unpacked here, before the next sibling is read, because they
            // sit directly after their parent in `nodes_`.
            node.children = unpack(at, packed.childCount);
        }
        if (packed.present & kParentId) {
            node.parentId.emplace(view(packed.parentId));
        }
        if (packed.present & kDateAdded) {
            node.dateAdded = packed.dateAdded;
        }
        if (packed.present & kIndex) {
            node.index = packed.index;
        }
    }
    return nodes;
}

// Both blocks are reported, so the memory report sees everything a packed forest keeps alive.
void PackedForest::countHeldBytes(HeldBytes& into) const {
    into.string(texts_);
    into.vector(nodes_);
}

}  // namespace quorvane
