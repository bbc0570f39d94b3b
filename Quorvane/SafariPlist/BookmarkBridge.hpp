#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SafariPlist/BookmarkNode.hpp"

namespace quorvane {

// One entry of a batch move: the item, its new parent (UUID or folder title)
// and the position in the parent's list.
struct BookmarkMoveEntry {
    std::string id;
    std::string parentId;
    std::int64_t index = 0;
};

// One entry of a batch creation: a bookmark with a URL, else a folder.
struct BookmarkCreateEntry {
    std::string title;
    std::optional<std::string> url = std::nullopt;
    std::string parentId;
};

// What a store of Safari's bookmarks offers. Callers hold the concrete
// PlistBridge; this interface exists so a store can be stood in for. Every
// operation throws BookmarkBridgeError, the changes also PlistWriteError (and
// a file that is no property list PropertyListError).
class BookmarkBridge {
  public:
    virtual ~BookmarkBridge() = default;

    // The one-root tree, or nothing when no tree is available.
    virtual std::vector<BookmarkNode> readBookmarks() = 0;

    // A bookmark (with a URL) or folder appended to the parent's items.
    virtual BookmarkNode createBookmark(const std::string& title, const std::optional<std::string>& url,
                                        const std::string& parentId) = 0;
    // Removes the item and everything under it.
    virtual void removeBookmark(const std::string& id) = 0;
    virtual BookmarkNode updateBookmark(const std::string& id, const std::optional<std::string>& title,
                                        const std::optional<std::string>& url) = 0;
    virtual BookmarkNode moveBookmark(const std::string& id, const std::string& toParentId,
                                      std::int64_t index) = 0;
    // Batches change everything or nothing.
    virtual std::vector<BookmarkNode> moveBatch(const std::vector<BookmarkMoveEntry>& entries) = 0;
    virtual void removeBatch(const std::vector<std::string>& ids) = 0;
    virtual std::vector<BookmarkNode> createBatch(const std::vector<BookmarkCreateEntry>& entries) = 0;
};

}  // namespace quorvane
