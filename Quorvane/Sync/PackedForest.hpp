#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/HeldBytes.hpp"
#include "SafariPlist/BookmarkNode.hpp"

namespace quorvane {

// A bookmark forest packed into two blocks: its texts one after the other,
// and its nodes in pre-order. A forest of nodes is hundreds of thousands of
// small blocks; kept for as long as the file stays the same, while the next
// forests are built and freed beside it, it ends up scattered over pages that
// then can never be handed back. Packed, the same forest takes a fraction of
// the memory and leaves no such holes; it is unpacked for the few uses that
// need nodes (the comparison with the next tree). Unpacking gives back
// exactly the forest that was packed.
class PackedForest {
  public:
    PackedForest() = default;
    // Throws std::length_error when the texts exceed 4 GiB.
    explicit PackedForest(const std::vector<BookmarkNode>& forest);

    std::vector<BookmarkNode> unpack() const;
    bool empty() const { return roots_ == 0; }

    // What the packed forest holds, for the memory report.
    void countHeldBytes(HeldBytes& into) const;

  private:
    // A stretch of `texts_`.
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Node {
        Text id;
        Text type;
        Text title;
        Text url;
        Text parentId;
        std::int64_t index = 0;
        double dateAdded = 0;
        // Nodes packed right after this one that are its children (each
        // followed by its own descendants).
        std::uint32_t childCount = 0;
        std::uint8_t present = 0;
    };
    enum Present : std::uint8_t {
        kUrl = 1,
        kChildren = 2,
        kParentId = 4,
        kDateAdded = 8,
        kIndex = 16,
    };

    // What packing remembers from node to node, dropped once it is done.
    struct Packing {
        std::vector<Text> types;
        Text lastParentId;
    };

    void pack(const std::vector<BookmarkNode>& nodes, const Text* parentId, Packing& packing);
    Text store(std::string_view text);
    // The text, stored once for all the nodes that hold it (the two types).
    Text storeShared(std::string_view text, std::vector<Text>& shared);
    std::string_view view(Text text) const { return std::string_view(texts_).substr(text.offset, text.size); }
    // Unpacks the nodes from `at` on, `count` siblings with their descendants.
    std::vector<BookmarkNode> unpack(std::size_t& at, std::size_t count) const;

    std::string texts_;
    std::vector<Node> nodes_;
    std::size_t roots_ = 0;
};

}  // namespace quorvane
