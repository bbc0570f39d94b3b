#pragma once

#include <vector>

#include "SafariPlist/BookmarkNode.hpp"

namespace quorvane {

// What a store of Safari's bookmarks offers. Callers hold the concrete
// PlistBridge; this interface exists so a store can be stood in for.
class BookmarkBridge {
public:
    virtual ~BookmarkBridge() = default;

    // The one-root tree, or nothing when no tree is available. Throws
    // BookmarkBridgeError.
    virtual std::vector<BookmarkNode> readBookmarks() = 0;
};

}  // namespace quorvane
