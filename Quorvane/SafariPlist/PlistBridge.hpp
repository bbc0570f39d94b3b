#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PropertyList.hpp"
#include "SafariPlist/BookmarkBridge.hpp"
#include "SafariPlist/BookmarkBridgeError.hpp"
#include "SafariPlist/BookmarkNode.hpp"

namespace quorvane {

// Keys and values of Safari's bookmarks file.
namespace safari_keys {
inline constexpr std::string_view kChildren = "Children";
inline constexpr std::string_view kType = "WebBookmarkType";
inline constexpr std::string_view kUuid = "WebBookmarkUUID";
inline constexpr std::string_view kTitle = "Title";
inline constexpr std::string_view kUriDictionary = "URIDictionary";
inline constexpr std::string_view kUriTitle = "title";
inline constexpr std::string_view kUrlString = "URLString";
inline constexpr std::string_view kShouldOmitFromUi = "ShouldOmitFromUI";
inline constexpr std::string_view kDateAdded = "dateAdded";
inline constexpr std::string_view kFileVersion = "WebBookmarkFileVersion";
inline constexpr std::string_view kSync = "Sync";
inline constexpr std::string_view kTypeList = "WebBookmarkTypeList";
inline constexpr std::string_view kTypeLeaf = "WebBookmarkTypeLeaf";
inline constexpr std::string_view kTypeProxy = "WebBookmarkTypeProxy";
}  // namespace safari_keys

// Turns Safari's bookmarks file into a tree of BookmarkNode records. Every
// call reads the whole file afresh. Callers run it on the store executor, so
// no two operations on the file overlap.
class PlistBridge : public BookmarkBridge {
public:
    // Without a path, the file of safariBookmarksPath().
    explicit PlistBridge(std::optional<std::filesystem::path> bookmarksPath = std::nullopt);
    ~PlistBridge() override;

    const std::filesystem::path& bookmarksPath() const { return bookmarksPath_; }

    // A missing file gives nothing; a file that cannot be read throws
    // permissionDenied; content that is no bookmarks file throws decodingFailed.
    std::vector<BookmarkNode> readBookmarks() override;

    // The nodes of a folder's items, recursively. Never fails.
    virtual std::vector<BookmarkNode> parseChildren(const PlistArray& children, const std::string& parentId);

    // The file's root dictionary, the first step of every change to the file.
    // A missing or unreadable file throws permissionDenied; content that is no
    // property list throws the parser's PropertyListError; a root that is no
    // dictionary throws decodingFailed.
    virtual PlistDictionary loadPlistDictionary();

    // The keys a valid empty bookmarks file may have.
    static const std::set<std::string, std::less<>>& knownEmptyRootKeys();

    // The items of a "Children" value, when it is an array of dictionaries.
    static const PlistArray* itemArray(const PlistValue* children);

private:
    std::vector<BookmarkNode> parseTopLevel(const PlistArray& items);
    BookmarkNode makeNode(const PlistDictionary& item, bool isFolder, std::string id, std::string title,
                          const std::string& parentId, std::size_t index);

    std::filesystem::path bookmarksPath_;
};

}  // namespace quorvane
