#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Join/CacheTree.hpp"
#include "Join/ChildRef.hpp"
#include "Join/JoinedRecords.hpp"
#include "Join/NameCollator.hpp"
#include "Join/SafariJoinAdapterError.hpp"
#include "Join/TextKey.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// One indexed node of the cached tree. `raw` points into the parsed tree the
// index was built from, which must outlive it for `raw` to be read; an index
// read straight from the cache's bytes has no parsed tree and no `raw`.
struct PlistNode {
    const json::object* raw;
    std::optional<SharedText> parentId;
    std::int64_t level;
    bool isTopLevel;
    // What the join reads of the node, read out of the tree once: the id,
    // the title and the address ("" when missing or not a text).
    SharedText id;
    SharedText title;
    SharedText url;
};

// The children of every parent in the cached tree, in tree order; the absent
// parent is the top level.
struct ParentToChildren {
    std::vector<ChildRef> topLevel;
    TextViewMap<std::vector<ChildRef>> byParent;

    // Nothing when the parent has no children.
    const std::vector<ChildRef>* find(std::optional<std::string_view> parentId) const;
    std::vector<ChildRef>& operator[](std::optional<std::string_view> parentId);
};

// The index of one cached tree. Its texts are its own; only the nodes' `raw`
// point into a parsed tree.
struct PlistIndex {
    std::vector<PlistNode> bookmarkNodes;
    std::vector<PlistNode> folderNodes;
    TextViewSet bookmarkUuidSet;
    TextViewSet folderUuidSet;
    ParentToChildren parentToChildren;
    TextViewMap<PlistNode> folderById;
    // Every node by id, with true for a bookmark.
    TextViewMap<std::pair<PlistNode, bool>> nodeById;
    // Nodes left out for want of an id, each with its subtree (one log line each).
    std::size_t skippedNodes = 0;
    // Where the nodes' texts are kept; the views of the sets and maps are views of those texts.
    SharedTextArena texts;

    void countHeldBytes(HeldBytes& into) const;
};

// A JSON document parsed into an arena of its own, which it keeps alive.
// Parsing a large document this way, and dropping it, costs a fraction of the
// heap's price. Copies of its parts that must outlive it have to name another
// storage (json::storage_ptr()), or they would point into the arena.
template <typename Value>
struct ArenaDocument {
    std::unique_ptr<json::monotonic_resource> arena;
    Value value;
};

// The cache's "tree": an array of node objects.
using PlistTree = ArenaDocument<json::array>;

// Metadata entry id -> entry, as the scripts stored it (entries are objects).
using MetadataMap = json::object;
using MetadataDocument = ArenaDocument<MetadataMap>;

// One entry of a metadata map; both views point into the map.
struct MetadataEntryRef {
    std::string_view id;
    const json::object* entry;
};

struct MetadataPartition {
    // Entries of items in the tree, by id.
    TextViewMap<const json::object*> matched;
    // Entries of other devices' items, by name then id.
    std::vector<MetadataEntryRef> cloud;
    // Trashed bookmarks that are in no tree, by name then id.
    std::vector<MetadataEntryRef> trashed;
};

// Folder id -> its ordered children, as the popover lists them.
using ChildRefMap = SharedTextMap<std::vector<ChildRef>>;
// Parent id -> ids of its children; the keys view texts of the joined records.
using ChildIdsByParent = TextViewMap<std::vector<SharedText>>;

// What the adapter takes from its surroundings, replaceable in tests.
struct SafariJoinAdapterOptions {
    // Gives the sync root's default dates; nullptr is the system clock.
    const Clock* clock = nullptr;
    // The locale of the name order; empty is the user's current locale.
    std::string collationLocale;
    // Asked for this installation's id when neither the scripts' settings nor
    // "identity.json" name one (the keychain's identifier, once connected);
    // nothing then gives "unknown-install".
    std::function<std::optional<std::string>()> installIdLookup;
};

// Joins the Safari tree that the sync engine caches with the scripts' per-item
// metadata into the folders, bookmarks, child lists and root folders that the
// popover shows. Bound to the main thread. Each operation reads the files anew
// and nothing is ever written; a file whose bytes are the same as at the last
// read is not parsed again (one refresh reads the cache twice), so the results
// are always those of a fresh parse. What is kept for that goes with
// releaseKeptFiles().
class SafariJoinAdapter final {
  public:
    explicit SafariJoinAdapter(const AppGroupManager& appGroup, SafariJoinAdapterOptions options = {});

    const std::string& localInstallId() const { return localInstallId_; }
    // "mac-safari-" + install id: the source id of the local bookmarks.
    const SharedText& localSourceId() const { return localSourceId_; }
    // The id of the synthetic folder that stands for the whole local tree.
    const SharedText& syncRootId() const { return syncRootId_; }

    // --- Cache index and metadata partition ---

    // The cache's "tree"; throws SafariJoinAdapterException.
    PlistTree loadPlistCache() const;
    MetadataDocument loadBookmarkMetadata() const;
    MetadataDocument loadFolderMetadata() const;
    PlistIndex buildPlistIndex(const json::array& tree) const;
    void indexPlistNode(const json::object& node, std::optional<std::string_view> parentId,
                        std::int64_t level, bool isTopLevel, PlistIndex& into) const;
    static bool isBookmarkNode(const json::object& node);
    MetadataPartition partitionMetadata(const MetadataMap& metadata, const TextViewSet& plistIds) const;
    // Strict order: name (locale-aware, case-insensitive), then id.
    bool metadataNameOrder(const MetadataEntryRef& a, const MetadataEntryRef& b) const;
    static std::string urlKey(std::string_view url);
    // The same key, sharing the address's text where it is a part of it.
    static SharedText urlKey(const SharedText& url, SharedTextArena& texts);

    // --- Bookmarks ---

    // Tree bookmarks in pre-order, then cloud-only ones, then trashed ones.
    // Throws SafariJoinAdapterException.
    std::vector<JoinedBookmark> getAllBookmarks() const;
    JoinedBookmark makeJoinedBookmark(const json::object& node, std::optional<std::string_view> parentId,
                                      const json::object* metadata) const;
    JoinedBookmark makeCloudBookmark(std::string_view id, const json::object& metadata) const;
    ReferenceMap localBookmarkExternalRefs(const json::object& node,
                                           std::optional<std::string_view> parentId) const;
    ReferenceMap localFolderExternalRefs(const json::object& node,
                                         std::optional<std::string_view> parentId) const;
    static ReferenceMap cloudBookmarkExternalRefs(std::string_view id, const json::object& metadata);
    static ReferenceMap cloudFolderExternalRefs(std::string_view id, const json::object& metadata);

    // --- Folders, child lists and root folders ---

    // Tree folders in pre-order, the sync root, cloud-only folders by name,
    // "default", "trash". Throws SafariJoinAdapterException.
    std::vector<JoinedFolder> getAllFolders() const;
    JoinedFolder makeJoinedFolder(const json::object& node, std::optional<std::string_view> parentId,
                                  const json::object* metadata, std::int64_t level,
                                  std::vector<ChildRef> children, bool isCoreFolder) const;
    JoinedFolder makeCloudFolder(std::string_view id, const json::object& metadata) const;
    ChildRefMap deriveChildRefs(const std::vector<JoinedFolder>& folders,
                                const std::vector<JoinedBookmark>& bookmarks) const;
    static std::vector<ChildRef> orderChildren(const JoinedFolder& folder,
                                               const ChildIdsByParent& childFolderIds,
                                               const ChildIdsByParent& childBookmarkIds);
    static std::vector<RootFolder> getRootFolders(const std::vector<JoinedFolder>& folders);

    // Lets go of the files' bytes, parses and index kept from the last reads,
    // freeing them on the release thread: the caller's reads are done (a
    // refresh), and the next ones mostly follow a change of the files.
    void releaseKeptFiles();
    // Adds what the adapter keeps between calls (the files' bytes, their
    // parses and the cache's index), for the memory report.
    void countKeptBytes(HeldBytes& into) const;

  private:
    // A parsed file kept with the bytes it came from.
    struct CacheDocument;
    struct MetadataFile;

    // `withLookups` false leaves out `folderById`, `nodeById` and
    // `bookmarkUuidSet`, which the join itself never reads.
    void indexTree(CacheTree& tree, PlistIndex& index, bool withLookups) const;
    static const SharedText& childType(const CacheTreeNode& node);
    PlistNode makeNode(CacheTreeNode& node, const std::optional<SharedText>& parentId, std::int64_t level,
                       bool isTopLevel, PlistIndex& into) const;
    void indexChildren(CacheTree& tree, std::uint32_t begin, std::uint32_t end,
                       const std::optional<SharedText>& parentId, std::int64_t level, bool isTopLevel,
                       PlistIndex& into, bool withLookups) const;
    void addNode(CacheTree& tree, std::uint32_t at, PlistNode node, PlistIndex& into, bool withLookups) const;
    void skipNode(PlistIndex& into) const;
    JoinedBookmark treeBookmark(const PlistNode& node, const SharedText* parentId,
                                const json::object* metadata, SharedTextArena& texts) const;
    JoinedFolder treeFolder(const PlistNode& node, const SharedText* parentId, const json::object* metadata,
                            std::int64_t level, std::vector<ChildRef> children, bool isCoreFolder,
                            SharedTextArena& texts) const;
    JoinedBookmark cloudBookmark(std::string_view id, const json::object& metadata,
                                 SharedTextArena& texts) const;
    JoinedFolder cloudFolder(std::string_view id, const json::object& metadata, SharedTextArena& texts) const;
    // A node made of the fields of a node object, for the operations that take one.
    static PlistNode standaloneNode(const json::object& node, SharedTextArena& texts);

    template <typename Document>
    std::shared_ptr<const Document> snapshot(const std::shared_ptr<const Document>& kept) const;
    template <typename Document>
    std::optional<std::string> readKeptFile(std::string_view name, bool countEmpty, const Document* kept,
                                            bool& unchanged) const;
    std::shared_ptr<const CacheDocument> cacheDocument() const;
    std::shared_ptr<const MetadataFile> metadataFile(std::string_view fileName,
                                                     std::shared_ptr<const MetadataFile>& kept) const;
    std::shared_ptr<const MetadataFile> bookmarkMetadataFile() const;
    // The bookmark entries' partition, and each tree bookmark's entry (by its
    // place in `bookmarkNodes`; nothing where it has none).
    struct BookmarkMatch {
        MetadataPartition partition;
        std::vector<const json::object*> nodeEntries;
    };
    BookmarkMatch matchBookmarks(const MetadataMap& metadata, const PlistIndex& index) const;
    std::shared_ptr<const BookmarkMatch> bookmarkMatch(
        const std::shared_ptr<const MetadataFile>& metadata,
        const std::shared_ptr<const CacheDocument>& cache) const;
    static void classifyUnmatched(std::string_view id, const json::object& entry, MetadataPartition& into);
    std::shared_ptr<const MetadataFile> folderMetadataFile() const;
    PlistTree parsePlistCache(std::string_view data) const;
    static MetadataDocument parseMetadata(std::string_view data);
    void logSkippedNodes(std::size_t count) const;
    MetadataPartition partition(const MetadataMap& metadata, const TextViewSet& plistIds,
                                std::string_view exceptId) const;
    std::string resolveLocalInstallId(const std::function<std::optional<std::string>()>& lookup) const;
    MetadataDocument loadMetadata(std::string_view fileName) const;
    void sortByName(std::vector<MetadataEntryRef>& entries) const;
    JoinedFolder makeSyncRoot(const json::object* rootEntry, std::vector<ChildRef> topLevel, std::int64_t now,
                              SharedTextArena& texts) const;

    const AppGroupManager& appGroup_;
    Logger logger_;
    const Clock& clock_;
    NameCollator collator_;
    // Fixed with the install id, which never changes for an adapter.
    std::string localInstallId_;
    // Shared by every record that names them.
    SharedText localSourceId_;
    SharedText syncRootId_;

    // The last good parse of each file; replaced when the file's bytes change.
    mutable std::mutex documentsMutex_;
    mutable std::shared_ptr<const CacheDocument> cache_;
    mutable std::shared_ptr<const MetadataFile> bookmarkMetadata_;
    mutable std::shared_ptr<const MetadataFile> folderMetadata_;
};

}  // namespace quorvane
