/*
 * Tests PackedForest, which takes a vector of BookmarkNode forests and gives the same forest back
 * from unpack(). The first test runs a table of odd forests through the packer, then compares the
 * serialized JSON byte for byte, compares node equality and checks empty() against the input. The
 * second test measures the bytes a packed forest of 2000 bookmarks holds, through countHeldBytes,
 * against part of what the bookmark nodes themselves hold.
 */
#include "Sync/PackedForest.hpp"

#include <gtest/gtest.h>

#include "BookmarkTreeBuilders.hpp"
#include "Platform/Json.hpp"

namespace quorvane {
namespace {

using testing::bookmark;
using testing::folder;
using testing::forest;

// Byte for byte, every field with its presence: equality of nodes would take
// canonically equivalent texts as the same.
std::string exactly(const std::vector<BookmarkNode>& nodes) {
    return serializeJson(json::value(BookmarkNode::toJson(nodes)));
}

TEST(PackedForest, UnpacksExactlyWhatWasPacked) {
    // Each field of this node holds a value that does not fit the others: a non-bookmark type, a
    // parentId naming no parent, a fractional dateAdded and a negative index. The round trip must
    // keep all of them as written and not normalize any.
    BookmarkNode odd = bookmark("odd", "", std::nullopt);
    odd.type = "separator";
    odd.parentId = "not its parent";
    odd.dateAdded = 1.7e12 + 0.5;
    odd.index = -1;
    BookmarkNode empty = folder("empty", "Empty", {});
    // Built without any children list, unlike "empty", which has an empty one; exactly() shows
    // whether the list is present, so unpack must keep these two apart.
    BookmarkNode noChildren{"nochildren", "folder", "no list at all"};
    BookmarkNode loose = bookmark("loose", "Loose", "https://loose.example/");
    // The loose bookmark is appended after forest() has run, so it gets nothing that forest()
    // fills in.
    std::vector<BookmarkNode> twoRoots = forest({bookmark("a", "A")});
    twoRoots.push_back(loose);
    struct Case {
        const char* name;
        std::vector<BookmarkNode> forest;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"as read",
         forest({folder("BookmarksBar", "BookmarksBar",
                        {bookmark("b1", "One"), folder("f", "F\u00e9", {bookmark("b2", "Caf\u00e9")})}),
                 bookmark("b3", "Three", "https://three.example/path?q=1")})},
        {"every field and none", forest({odd, empty, noChildren})},
        {"two roots, one without a parent", twoRoots},
        {"decomposed ids stay as written", forest({bookmark("cafe\u0301", "e\u0301")})},
    };
    for (const Case& c : cases) {
        // Each case checks three things: the exact serialized text, node equality and agreement of
        // empty().
        const PackedForest packed(c.forest);
        EXPECT_EQ(exactly(packed.unpack()), exactly(c.forest)) << c.name;
        EXPECT_EQ(packed.unpack(), c.forest) << c.name;
        EXPECT_EQ(packed.empty(), c.forest.empty()) << c.name;
    }
    // A default-constructed PackedForest counts as empty and unpacks to no nodes.
    EXPECT_TRUE(PackedForest().empty());
    EXPECT_TRUE(PackedForest().unpack().empty());
}

// Kept for as long as the file stays the same, the packed tree is a few
// blocks, not a block per text.
TEST(PackedForest, TakesAFewBlocksAndLessThanTheNodes) {
    std::vector<BookmarkNode> bookmarks;
    for (int i = 0; i < 2000; ++i) {
        // The ids differ only in their last digits, so no two bookmarks share an id.
        bookmarks.push_back(bookmark("00000000-0000-0000-0000-" + std::to_string(100000000000 + i),
                                     "A bookmark of the bar, number " + std::to_string(i),
                                     "https://www.example.com/some/page/" + std::to_string(i)));
    }
    // forest() puts the folder under a root, so the bookmarks are the children of the root's first
    // child.
    const std::vector<BookmarkNode> tree = forest({folder("BookmarksBar", "BookmarksBar", bookmarks)});
    HeldBytes packed;
    PackedForest(tree).countHeldBytes(packed);
    HeldBytes nodes;
    // Counts only the child vector and four texts per node. The packed form must come in under
    // half of even this partial count.
    nodes.vector(*tree[0].children->front().children);
    for (const BookmarkNode& node : *tree[0].children->front().children) {
        for (const std::string* text : {&node.id, &node.title, &*node.url, &*node.parentId}) {
            nodes.string(*text);
        }
    }
    EXPECT_LT(packed.total(), nodes.total() / 2);
}

}  // namespace
}  // namespace quorvane
