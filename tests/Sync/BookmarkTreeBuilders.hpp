#pragma once

// Small bookmark trees for the diff and sync-engine tests, shaped as the
// bookmarks-file reader makes them: one root "root____", every node with its
// parent's id and its position among its siblings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SafariPlist/BookmarkNode.hpp"

namespace quorvane::testing {

inline BookmarkNode bookmark(std::string id, std::string title,
                             std::optional<std::string> url = "https://a.example/") {
    BookmarkNode node{std::move(id), "bookmark", std::move(title)};
    node.url = std::move(url);
    return node;
}

inline BookmarkNode folder(std::string id, std::string title, std::vector<BookmarkNode> children) {
    BookmarkNode node{std::move(id), "folder", std::move(title)};
    node.children = std::move(children);
    return node;
}

inline void placeChildren(BookmarkNode& parent) {
    if (!parent.children) {
        return;
    }
    for (std::size_t i = 0; i < parent.children->size(); ++i) {
        BookmarkNode& child = (*parent.children)[i];
        child.parentId = parent.id;
        child.index = static_cast<std::int64_t>(i);
        placeChildren(child);
    }
}

// The one-root forest over the given top-level items.
inline std::vector<BookmarkNode> forest(std::vector<BookmarkNode> topLevel) {
    BookmarkNode root = folder(kBookmarkRootId, "", std::move(topLevel));
    placeChildren(root);
    return {std::move(root)};
}

// The node with the id anywhere in the forest, or null.
inline const BookmarkNode* findNode(const std::vector<BookmarkNode>& nodes, std::string_view id) {
    for (const BookmarkNode& node : nodes) {
        if (node.id == id) {
            return &node;
        }
        if (node.children) {
            if (const BookmarkNode* found = findNode(*node.children, id)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace quorvane::testing
