/*
 * Builds the joined bookmark records and the references that tie them to their sources.
 * getAllBookmarks reads the cache's index and the bookmark metadata, pairs each tree bookmark with
 * its entry through bookmarkMatch, and then lists three groups in turn: tree bookmarks, cloud-only
 * entries that have an address, and trashed entries. The public makers and reference methods take
 * one node object. They build a standalone PlistNode in a fresh arena and hand it to the same
 * private builders as the full join, so a single record comes out as it would from
 * getAllBookmarks. Each private builder takes the caller's arena, so every text a call makes lives
 * in that one arena.
 */
#include "Join/SafariJoinAdapterStages.hpp"

namespace quorvane {

using namespace join_stages;

// --- Bookmarks ---

std::vector<JoinedBookmark> SafariJoinAdapter::getAllBookmarks() const {
    // Both documents are held by shared pointers for the whole call, because the match's entry
    // pointers point into the metadata and the nodes come from the cache's index; replacing the
    // kept copies cannot pull either out from under the loops.
    const auto cache = cacheDocument();
    const PlistIndex& index = cache->index;
    const auto metadata = bookmarkMetadataFile();
    const auto match = bookmarkMatch(metadata, cache);
    const MetadataPartition& partition = match->partition;
    SharedTextArena texts;

    std::vector<JoinedBookmark> bookmarks;
    // The reservation is the sum of all three groups. Cloud entries without an address are
    // skipped, so the size can end below the capacity. Reserving before data() is read means the
    // buffer handed to the two helpers below is the one the records go into, as long as the loops
    // add no more than the sum.
    bookmarks.reserve(index.bookmarkNodes.size() + partition.cloud.size() + partition.trashed.size());
    const HugePagesWhileFilling hugePages(bookmarks.data(), bookmarks.capacity() * sizeof(JoinedBookmark));
    // Filled whole, and fresh memory after the trim that follows each refresh.
    populateForFilling(bookmarks.data(), bookmarks.capacity() * sizeof(JoinedBookmark));
    for (std::size_t i = 0; i < index.bookmarkNodes.size(); ++i) {
        const PlistNode& node = index.bookmarkNodes[i];
        // nodeEntries lines up with bookmarkNodes by position, so the same i gives this node's
        // entry, or nullptr when the metadata has none for it.
        const json::object* entry = match->nodeEntries[i];
        appendMade(bookmarks, [&] {
            // A node with no parent is at the tree's top level, and its folder becomes the sync
            // root; a bookmark directly under the top therefore lists syncRootId_ as its folder.
            return treeBookmark(node, node.parentId ? &*node.parentId : &syncRootId_, entry, texts);
        });
    }
    // An entry whose "url" is missing or empty produces no record at all.
    for (const auto& [id, entry] : partition.cloud) {
        if (nonEmptyText(*entry, "url")) {
            bookmarks.push_back(cloudBookmark(id, *entry, texts));
        }
    }
    // Trashed records are built from the entry and then forced into shape: the folder list is
    // replaced by the trash folder alone, the status is set to trashed, the cloud device is
    // cleared, and the source is set to the local Safari source, whatever the entry stored.
    for (const auto& [id, entry] : partition.trashed) {
        JoinedBookmark bookmark = bookmarkFromEntry(texts.make(id), textOr(texts, *entry, "name"),
                                                    textOr(texts, *entry, "url"), *entry, texts);
        bookmark.folders = {SharedText::ofStatic(kTrashFolderId)};
        bookmark.status = SharedText::ofStatic(kStatusTrashed);
        bookmark.cloudSourceDeviceId = std::nullopt;
        bookmark.syncSourceId = localSourceId_;
        bookmark.syncSourceName = kSafariSourceName;
        bookmarks.push_back(std::move(bookmark));
    }
    return bookmarks;
}

// Builds a one-node CacheTree from the object and moves that node's id, title and address out of
// it. The result has no parent, level 0 and is not top-level. `raw` points at the caller's object,
// so it can be read only while that object lives.
PlistNode SafariJoinAdapter::standaloneNode(const json::object& node, SharedTextArena& texts) {
    CacheTree tree = collectCacheTree(node, texts);
    CacheTreeNode& fields = tree.nodes.front();
    return PlistNode{.raw = &node,
                     .parentId = std::nullopt,
                     .level = 0,
                     .isTopLevel = false,
                     .id = std::move(fields.id),
                     .title = std::move(fields.title),
                     .url = std::move(fields.url)};
}

JoinedBookmark SafariJoinAdapter::makeJoinedBookmark(const json::object& node,
                                                     std::optional<std::string_view> parentId,
                                                     const json::object* metadata) const {
    SharedTextArena texts(1024);
    const PlistNode indexed = standaloneNode(node, texts);
    // The parent is copied into the arena. A missing parent leaves the bookmark with no folder,
    // whereas getAllBookmarks puts the sync root in that place.
    const std::optional<SharedText> parent =
        parentId ? std::optional<SharedText>(texts.make(*parentId)) : std::nullopt;
    return treeBookmark(indexed, parent ? &*parent : nullptr, metadata, texts);
}

JoinedBookmark SafariJoinAdapter::treeBookmark(const PlistNode& node, const SharedText* parentId,
                                               const json::object* metadata, SharedTextArena& texts) const {
    // With no metadata, the entry is an empty object, so every field the entry would supply falls
    // back to what bookmarkFromEntry gives an empty entry.
    const json::object& entry = metadata != nullptr ? *metadata : emptyObject();
    JoinedBookmark bookmark =
        bookmarkFromEntry(texts.share(node.id), texts.share(node.title), texts.share(node.url), entry, texts);
    if (parentId != nullptr) {
        // The parent, when given, is appended after whatever folders the entry already supplied.
        bookmark.folders.push_back(texts.share(*parentId));
    }
    setLocalSource(bookmark, entry, localSourceId_, texts);
    addLocalReference(bookmark.externalRefs, texts, localSourceId_, kChildTypeBookmark, node.id, parentId,
                      node.title, &node.url);
    return bookmark;
}

JoinedBookmark SafariJoinAdapter::makeCloudBookmark(std::string_view id, const json::object& metadata) const {
    SharedTextArena texts(1024);
    return cloudBookmark(id, metadata, texts);
}

// The id, name and address all come from the entry, and a "parentFolderId" becomes the bookmark's
// folder. The sync source is the one the entry stores rather than the local one, and isCloudOrigin
// is what deriveChildRefs uses to send the record into the cloud child lists.
JoinedBookmark SafariJoinAdapter::cloudBookmark(std::string_view id, const json::object& metadata,
                                                SharedTextArena& texts) const {
    JoinedBookmark bookmark = bookmarkFromEntry(texts.make(id), textOr(texts, metadata, "name"),
                                                textOr(texts, metadata, "url"), metadata, texts);
    if (auto parent = text(metadata, "parentFolderId")) {
        bookmark.folders.push_back(texts.make(*parent));
    }
    bookmark.syncSourceId = textOr(texts, metadata, "syncSourceId");
    bookmark.syncSourceName = textOr(texts, metadata, "syncSourceName");
    bookmark.externalRefs = cloudReference(texts, kChildTypeBookmark, id, metadata, true);
    bookmark.isCloudOrigin = true;
    return bookmark;
}

ReferenceMap SafariJoinAdapter::localBookmarkExternalRefs(const json::object& node,
                                                          std::optional<std::string_view> parentId) const {
    SharedTextArena texts(1024);
    const PlistNode indexed = standaloneNode(node, texts);
    const std::optional<SharedText> parent =
        parentId ? std::optional<SharedText>(texts.make(*parentId)) : std::nullopt;
    // A bookmark's reference gets the node's address; the folder version below passes nullptr in
    // that place.
    return localReference(texts, localSourceId_, kChildTypeBookmark, indexed.id, parent ? &*parent : nullptr,
                          indexed.title, &indexed.url);
}

ReferenceMap SafariJoinAdapter::localFolderExternalRefs(const json::object& node,
                                                        std::optional<std::string_view> parentId) const {
    SharedTextArena texts(1024);
    const PlistNode indexed = standaloneNode(node, texts);
    const std::optional<SharedText> parent =
        parentId ? std::optional<SharedText>(texts.make(*parentId)) : std::nullopt;
    return localReference(texts, localSourceId_, kChildTypeFolder, indexed.id, parent ? &*parent : nullptr,
                          indexed.title, nullptr);
}

ReferenceMap SafariJoinAdapter::cloudBookmarkExternalRefs(std::string_view id, const json::object& metadata) {
    SharedTextArena texts(1024);
    // The last argument is true for bookmarks and false for folders, matching the two cloud
    // builders.
    return cloudReference(texts, kChildTypeBookmark, id, metadata, true);
}

ReferenceMap SafariJoinAdapter::cloudFolderExternalRefs(std::string_view id, const json::object& metadata) {
    SharedTextArena texts(1024);
    return cloudReference(texts, kChildTypeFolder, id, metadata, false);
}

}  // namespace quorvane
