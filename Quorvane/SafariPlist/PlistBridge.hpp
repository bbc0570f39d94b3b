#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

class PlistWriteSafetySubsystem;

// Turns Safari's bookmarks file into a tree of BookmarkNode records and makes
// the changes the web extension asks for. Every call reads the whole file
// afresh; changes go through the guarded write pipeline. Callers run it on the
// store executor, so no two operations on the file overlap.
class PlistBridge : public BookmarkBridge {
  public:
    // Without a path, the file of safariBookmarksPath(); without a pipeline,
    // the shared one (taken when the first change is made).
    explicit PlistBridge(std::optional<std::filesystem::path> bookmarksPath = std::nullopt,
                         std::shared_ptr<PlistWriteSafetySubsystem> writeSubsystem = nullptr);
    ~PlistBridge() override;

    const std::filesystem::path& bookmarksPath() const { return bookmarksPath_; }
    PlistWriteSafetySubsystem& writeSubsystem();

    // Called, when set, just before a change replaces Safari's file, with the
    // file's bytes before and after and the nodes the change returns (none
    // for removals). When it throws, nothing is replaced and the change fails
    // with the pipeline's error. Set and cleared on the store executor.
    using CommitHook = std::function<void(std::string_view oldBytes, std::string_view newBytes,
                                          const std::vector<BookmarkNode>& results)>;
    void setCommitHook(CommitHook hook) { commitHook_ = std::move(hook); }

    // A missing file gives nothing; a file whose opening is refused (EACCES,
    // EPERM) throws permissionDenied. Everything else that keeps the file
    // from being read throws decodingFailed with its cause: content that is
    // no bookmarks file, a directory, a FIFO or a device in the file's place
    // (never waited for), a file above kMaxBookmarksFileBytes (never read
    // whole), a failed read.
    std::vector<BookmarkNode> readBookmarks() override;

    // The nodes of a folder's items, recursively. Never fails.
    virtual std::vector<BookmarkNode> parseChildren(const PlistArray& children, const std::string& parentId);

    // The file's root dictionary, the first step of every change to the file.
    // A missing or unreadable file throws permissionDenied; content that is no
    // property list throws the parser's PropertyListError; a root that is no
    // dictionary throws decodingFailed.
    virtual PlistDictionary loadPlistDictionary();

    // ---- Changes. Each reads the file, changes its own copy and hands it to
    // the pipeline with a one-line description; nothing is written when the
    // change fails. When the file changed on disk after this operation read it,
    // the change is made again on what is there now. Result nodes are built
    // from the inputs and the items touched, without reading the file again.
    BookmarkNode createBookmark(const std::string& title, const std::optional<std::string>& url,
                                const std::string& parentId) override;
    void removeBookmark(const std::string& id) override;
    BookmarkNode updateBookmark(const std::string& id, const std::optional<std::string>& title,
                                const std::optional<std::string>& url) override;
    BookmarkNode moveBookmark(const std::string& id, const std::string& toParentId,
                              std::int64_t index) override;
    std::vector<BookmarkNode> moveBatch(const std::vector<BookmarkMoveEntry>& entries) override;
    void removeBatch(const std::vector<std::string>& ids) override;
    std::vector<BookmarkNode> createBatch(const std::vector<BookmarkCreateEntry>& entries) override;

    // ---- Tree operations on a root dictionary, in place. Parents are found by
    // UUID or folder "Title" ("root____" is the root), items by UUID only, the
    // first match in pre-order. Throw itemNotFound or decodingFailed.

    // Appends the item to the parent's items.
    static void insertChild(const std::string& parentId, PlistDictionary& root, PlistValue item);
    // Inserts at the index clamped to the list, which counts every item.
    static void insertChildAtIndex(const std::string& parentId, PlistDictionary& root, std::int64_t index,
                                   PlistValue item);
    // Takes the item (with its subtree) out and returns it.
    static PlistValue removeItem(const std::string& id, PlistDictionary& root);
    static void updateItem(const std::string& id, PlistDictionary& root,
                           const std::function<void(PlistDictionary& item)>& change);
    // A new title goes into the "URIDictionary" and, for a folder, "Title"; a
    // new URL into "URLString". Returns the update's result node.
    static BookmarkNode applyUpdate(PlistDictionary& item, const std::optional<std::string>& title,
                                    const std::optional<std::string>& url);

    // The keys a valid empty bookmarks file may have.
    static const std::set<std::string, std::less<>>& knownEmptyRootKeys();

    // The items of a "Children" value, when it is an array of dictionaries.
    static const PlistArray* itemArray(const PlistValue* children);

  private:
    struct Snapshot {
        std::string bytes;
        PlistDictionary root;
    };
    Snapshot loadSnapshot() const;
    // Applies `change` to a fresh copy and writes the result through the
    // pipeline; `results` gives the nodes the change made, for the commit hook.
    void writeChange(const std::string& description, const std::function<void(PlistDictionary& root)>& change,
                     const std::function<std::vector<BookmarkNode>()>& results = {});

    struct ItemKeys;
    std::vector<BookmarkNode> parseTopLevel(const PlistArray& items);
    // Adds the node of a bookmark or folder item at the end of `nodes`, its
    // index the count of nodes before it.
    void addNode(std::vector<BookmarkNode>& nodes, const ItemKeys& keys, bool isFolder, std::string id,
                 std::string_view title, const std::string& parentId);

    std::filesystem::path bookmarksPath_;
    std::shared_ptr<PlistWriteSafetySubsystem> writeSubsystem_;
    CommitHook commitHook_;
};

}  // namespace quorvane
