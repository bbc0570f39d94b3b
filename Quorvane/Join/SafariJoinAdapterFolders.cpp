/*
 * Builds the folder records and the per-folder child lists the popover shows. getAllFolders lists,
 * in order, the tree folders, the synthetic sync root holding the top level, the cloud-only
 * folders, and the fixed "default" and "trash" folders. Cloud folders that stored no children get
 * children derived from the parents named by other cloud entries. deriveChildRefs then turns the
 * folders and the bookmarks from getAllBookmarks into each folder's final list, dropping trashed
 * bookmarks and merging cloud children into their parents. orderChildren reconciles a cloud
 * folder's stored order with the children that really name it, and getRootFolders picks out the
 * sync roots.
 */
#include "Join/SafariJoinAdapterStages.hpp"

namespace quorvane {

using namespace join_stages;

// --- Folders ---

std::vector<JoinedFolder> SafariJoinAdapter::getAllFolders() const {
    const auto cache = cacheDocument();
    const PlistIndex& index = cache->index;
    const auto folderMetadata = folderMetadataFile();
    const MetadataMap& metadata = folderMetadata->document.value;
    const std::string_view syncRoot = syncRootId_.view();
    SharedTextArena texts;

    // The sync root's own entry dresses the synthetic root and is listed nowhere else.
    const json::object* rootEntry = nullptr;
    // A linear scan by key; the first entry whose key equals the sync root id is used.
    for (const auto& entry : metadata) {
        if (textEquals(entry.key(), syncRoot)) {
            rootEntry = &entry.value().get_object();
            break;
        }
    }
    // Passing the sync root as the excepted id keeps its entry out of both the matched and the
    // cloud groups.
    const MetadataPartition partition = this->partition(metadata, index.folderUuidSet, syncRoot);

    std::vector<JoinedFolder> folders;
    // The 3 covers the sync root, "default" and "trash", the records pushed beyond the tree and
    // cloud folders.
    folders.reserve(index.folderNodes.size() + partition.cloud.size() + 3);
    const HugePagesWhileFilling hugePages(folders.data(), folders.capacity() * sizeof(JoinedFolder));
    // Filled whole, and fresh memory after the trim that follows each refresh.
    populateForFilling(folders.data(), folders.capacity() * sizeof(JoinedFolder));
    for (const PlistNode& node : index.folderNodes) {
        const json::object* entry = nullptr;
        // A tree folder with no matched entry is built from an empty entry.
        if (auto found = partition.matched.find(node.id.view()); found != partition.matched.end()) {
            entry = found->second;
        }
        appendMade(folders, [&] {
            // A top-level node gets the sync root as parent and level 1; any other node gets its
            // indexed level plus one, so a node indexed at 2 becomes 3. The children come from the
            // index (find gives nothing when the folder has none), and top-level nodes are the
            // core folders.
            return treeFolder(node, node.parentId ? &*node.parentId : &syncRootId_, entry,
                              node.parentId ? node.level + 1 : 1,
                              childRefs(index.parentToChildren.find(node.id.view()), texts), node.isTopLevel,
                              texts);
        });
    }

    // The time is read once, so a root entry that lacks both dates gets the same value for each.
    const std::int64_t now = clock_.nowMilliseconds();
    // Looking up the absent parent gives the tree's top-level children, which become the root's
    // children.
    folders.push_back(
        makeSyncRoot(rootEntry, childRefs(index.parentToChildren.find(std::nullopt), texts), now, texts));

    // Children of cloud folders that stored none, derived from the parents
    // their cloud children name; the bookmark metadata is read only if needed.
    ChildIdsByParent cloudFoldersByParent;
    bool folderChildrenIndexed = false;
    std::shared_ptr<const MetadataFile> bookmarkMetadata;
    std::shared_ptr<const BookmarkMatch> bookmarkEntries;
    ChildIdsByParent cloudBookmarksByParent;
    // Cloud folders come in the partition's order, by name then id. Only those whose built
    // children list is empty, because none were stored or none had both a type and an id, get
    // children derived here.
    for (const auto& [id, entry] : partition.cloud) {
        JoinedFolder folder = cloudFolder(id, *entry, texts);
        if (folder.children.empty()) {
            if (!folderChildrenIndexed) {
                // Built once, at the first such folder: every cloud folder entry is grouped under
                // the "parentFolderId" it names.
                for (const auto& [childId, child] : partition.cloud) {
                    if (auto parent = text(*child, "parentFolderId")) {
                        cloudFoldersByParent[*parent].push_back(texts.make(childId));
                    }
                }
                folderChildrenIndexed = true;
            }
            // The bookmark metadata is read and matched only when the first childless cloud folder
            // appears, so when every cloud folder stores children that file is never read here. A
            // bookmark counts as a child only when it names a parent, has an address and is not
            // trashed.
            if (!bookmarkEntries) {
                bookmarkMetadata = bookmarkMetadataFile();
                bookmarkEntries = bookmarkMatch(bookmarkMetadata, cache);
                for (const auto& [childId, child] : bookmarkEntries->partition.cloud) {
                    auto parent = text(*child, "parentFolderId");
                    auto status = text(*child, "status");
                    if (parent && nonEmptyText(*child, "url") &&
                        !(status && isText(*status, kStatusTrashed))) {
                        cloudBookmarksByParent[*parent].push_back(texts.make(childId));
                    }
                }
            }
            // The derived order is child folders first, then bookmarks, each group in partition
            // order. For example, two child folders and one bookmark give a list of three and an
            // itemCount of 3.
            std::vector<ChildRef> children;
            if (auto found = cloudFoldersByParent.find(id); found != cloudFoldersByParent.end()) {
                for (const SharedText& childId : found->second) {
                    children.push_back(ChildRef{kChildTypeFolder, childId});
                }
            }
            if (auto found = cloudBookmarksByParent.find(id); found != cloudBookmarksByParent.end()) {
                for (const SharedText& childId : found->second) {
                    children.push_back(ChildRef{kChildTypeBookmark, childId});
                }
            }
            folder.childIds = folderChildIds(children, texts);
            folder.itemCount = static_cast<std::int64_t>(children.size());
            folder.children = std::move(children);
        }
        folders.push_back(std::move(folder));
    }

    // Their contents exist only in the child lists.
    folders.push_back(folderFromEntry(SharedText::ofStatic(kDefaultFolderId),
                                      SharedText::ofStatic("Quorvane Root"), emptyObject(), {}, texts));
    // "default" and "trash" get empty children here; deriveChildRefs fills their lists by id.
    folders.push_back(folderFromEntry(SharedText::ofStatic(kTrashFolderId), SharedText::ofStatic("Trash"),
                                      emptyObject(), {}, texts));
    return folders;
}

JoinedFolder SafariJoinAdapter::makeJoinedFolder(const json::object& node,
                                                 std::optional<std::string_view> parentId,
                                                 const json::object* metadata, std::int64_t level,
                                                 std::vector<ChildRef> children, bool isCoreFolder) const {
    SharedTextArena texts(1024);
    const PlistNode indexed = standaloneNode(node, texts);
    const std::optional<SharedText> parent =
        parentId ? std::optional<SharedText>(texts.make(*parentId)) : std::nullopt;
    return treeFolder(indexed, parent ? &*parent : nullptr, metadata, level, std::move(children),
                      isCoreFolder, texts);
}

// Safari's two fixed titles are shown under fixed names, while plistRawTitle keeps the title as
// written. The parent is set only when given, and the local reference and source come from the
// node's own id and title.
JoinedFolder SafariJoinAdapter::treeFolder(const PlistNode& node, const SharedText* parentId,
                                           const json::object* metadata, std::int64_t level,
                                           std::vector<ChildRef> children, bool isCoreFolder,
                                           SharedTextArena& texts) const {
    const json::object& entry = metadata != nullptr ? *metadata : emptyObject();
    SharedText name;
    // Safari's own names of its two fixed folders, exactly as written.
    if (node.title == "BookmarksBar") {
        name = SharedText::ofStatic("Favorites");
    } else if (node.title == "BookmarksMenu") {
        name = SharedText::ofStatic("Bookmarks Menu");
    } else {
        name = texts.share(node.title);
    }
    JoinedFolder folder =
        folderFromEntry(texts.share(node.id), std::move(name), entry, std::move(children), texts);
    folder.plistRawTitle = texts.share(node.title);
    folder.isCoreFolder = isCoreFolder;
    if (parentId != nullptr) {
        folder.parentId = texts.share(*parentId);
    }
    folder.level = level;
    addLocalReference(folder.externalRefs, texts, localSourceId_, kChildTypeFolder, node.id, parentId,
                      node.title, nullptr);
    setLocalSource(folder, entry, localSourceId_, texts);
    return folder;
}

JoinedFolder SafariJoinAdapter::makeSyncRoot(const json::object* rootEntry, std::vector<ChildRef> topLevel,
                                             std::int64_t now, SharedTextArena& texts) const {
    const json::object& entry = rootEntry != nullptr ? *rootEntry : emptyObject();
    JoinedFolder root =
        folderFromEntry(syncRootId_, SharedText::ofStatic("Mac Safari"), entry, std::move(topLevel), texts);
    // Its name, source, cloud fields and references are its own, whatever the entry says.
    root.description = textOr(texts, entry, "description", SharedText::ofStatic("Local browser bookmarks"));
    // The sync root is always local: it is never a cloud root and never carries a cloud device.
    root.isSyncRoot = true;
    root.isCloudSyncRoot = false;
    root.cloudSourceDeviceId = std::nullopt;
    // Dates are read as whole numbers from the entry; a date that is missing there falls back to
    // now.
    root.dateCreated = whole(entry, "dateCreated").value_or(now);
    root.dateModified = whole(entry, "dateModified").value_or(now);
    root.syncSourceId = localSourceId_;
    root.syncSourceName = SharedText::ofStatic("Mac Safari");
    return root;
}

JoinedFolder SafariJoinAdapter::makeCloudFolder(std::string_view id, const json::object& metadata) const {
    SharedTextArena texts(1024);
    return cloudFolder(id, metadata, texts);
}

JoinedFolder SafariJoinAdapter::cloudFolder(std::string_view id, const json::object& metadata,
                                            SharedTextArena& texts) const {
    std::vector<ChildRef> children;
    // A stored child is kept only when it has both a "type" and an "id". The type is copied as it
    // stands, without being checked against the folder or bookmark kinds.
    if (const json::array* stored = jsonObjectArray(metadata, "children")) {
        for (const auto& element : *stored) {
            const json::object& child = element.get_object();
            auto type = text(child, "type");
            auto childId = text(child, "id");
            if (type && childId) {
                children.push_back(ChildRef{texts.make(*type), texts.make(*childId)});
            }
        }
    }
    JoinedFolder folder = folderFromEntry(texts.make(id), textOr(texts, metadata, "name"), metadata,
                                          std::move(children), texts);
    // The parent comes only from "parentFolderId", and it stays absent when the entry has none.
    folder.parentId = optionalText(texts, metadata, "parentFolderId");
    folder.externalRefs = cloudReference(texts, kChildTypeFolder, id, metadata, false);
    folder.syncSourceId = textOr(texts, metadata, "syncSourceId");
    folder.syncSourceName = textOr(texts, metadata, "syncSourceName");
    folder.isCloudOrigin = true;
    return folder;
}

// --- Child lists and root folders ---

ChildRefMap SafariJoinAdapter::deriveChildRefs(const std::vector<JoinedFolder>& folders,
                                               const std::vector<JoinedBookmark>& bookmarks) const {
    // One pass over the bookmarks gathers all that the lists need of them: the
    // records are large, and each pass over them costs a cache miss a record.
    //
    // The ids whose bookmark is trashed, the last bookmark of an id counting.
    // Only these are ever looked up, and there are few of them; an index of
    // every bookmark would cost more than all the lists together.
    SharedTextArena texts;
    // Copies a child's type and id into this call's arena.
    auto copy = [&](const ChildRef& child) {
        return ChildRef{texts.share(child.type), texts.share(child.id)};
    };
    // Only the last record of an id decides whether it is trashed: for the records [A trashed, A
    // not trashed], A ends up outside trashedIds and stays in its folder's list. The erase is
    // skipped while the set is empty, which is the usual case.
    TextViewSet trashedIds;
    std::vector<ChildRef> trashList;
    ChildIdsByParent cloudChildBookmarks;
    std::vector<SharedText> defaultList;
    for (const auto& bookmark : bookmarks) {
        const bool trashed = isText(bookmark.status, kStatusTrashed);
        if (trashed) {
            trashedIds.insert(bookmark.id.view());
            trashList.push_back(ChildRef{kChildTypeBookmark, texts.share(bookmark.id)});
        } else if (!trashedIds.empty()) {
            trashedIds.erase(bookmark.id.view());
        }
        // Only cloud bookmarks that have an address and are not trashed feed the cloud lists. A
        // first folder that is present and not empty is the parent; otherwise the bookmark goes to
        // "default".
        if (!bookmark.isCloudOrigin || bookmark.url.empty() || trashed) {
            continue;
        }
        if (!bookmark.folders.empty() && !bookmark.folders.front().empty()) {
            cloudChildBookmarks[bookmark.folders.front().view()].push_back(bookmark.id);
        } else {
            defaultList.push_back(bookmark.id);
        }
    }
    // The emptiness check skips the hash lookup when nothing is trashed.
    auto isTrashedBookmark = [&](std::string_view id) {
        return !trashedIds.empty() && trashedIds.contains(id);
    };

    // Cloud folders grouped under the parent they name, kept in the order of `folders`.
    ChildIdsByParent cloudChildFolders;
    for (const auto& folder : folders) {
        if (folder.isCloudOrigin && folder.parentId && !folder.parentId->empty()) {
            cloudChildFolders[folder.parentId->view()].push_back(folder.id);
        }
    }
    auto appendIds = [](std::vector<ChildRef>& list, const ChildIdsByParent& byParent,
                        std::string_view parent, const SharedText& type) {
        if (auto found = byParent.find(parent); found != byParent.end()) {
            for (const SharedText& id : found->second) {
                list.push_back(ChildRef{type, id});
            }
        }
    };

    const std::string_view syncRoot = syncRootId_.view();
    ChildRefMap result;
    result.reserve(folders.size());
    for (const auto& folder : folders) {
        std::vector<ChildRef> list;
        // Each folder is matched by id, in this order: trash, default, the sync root, cloud
        // folders, then tree folders.
        if (isText(folder.id, kTrashFolderId)) {
            list.reserve(trashList.size());
            for (const auto& child : trashList) {
                list.push_back(copy(child));
            }
        } else if (isText(folder.id, kDefaultFolderId)) {
            for (const SharedText& id : defaultList) {
                list.push_back(ChildRef{kChildTypeBookmark, id});
            }
        } else if (isText(folder.id, syncRoot)) {
            // At the sync root, folders come before bookmarks, and each keeps its relative order:
            // the children [b1, f1, b2] become [f1, b1, b2], with trashed bookmarks left out.
            list.reserve(folder.children.size());
            for (const auto& child : folder.children) {
                if (isText(child.type, kChildTypeFolder)) {
                    list.push_back(copy(child));
                }
            }
            for (const auto& child : folder.children) {
                if (isText(child.type, kChildTypeBookmark) && !isTrashedBookmark(child.id)) {
                    list.push_back(copy(child));
                }
            }
        } else if (folder.isCloudOrigin) {
            list = orderChildren(folder, cloudChildFolders, cloudChildBookmarks);
        } else {
            // A tree folder keeps its own children, minus trashed bookmarks, followed by the cloud
            // folders and then the cloud bookmarks that name it as parent.
            list.reserve(folder.children.size());
            for (const auto& child : folder.children) {
                if (!(isText(child.type, kChildTypeBookmark) && isTrashedBookmark(child.id))) {
                    list.push_back(copy(child));
                }
            }
            appendIds(list, cloudChildFolders, folder.id, kChildTypeFolder);
            appendIds(list, cloudChildBookmarks, folder.id, kChildTypeBookmark);
        }
        // A folder listed twice under the same id keeps the list of the later one.
        result.insert_or_assign(texts.share(folder.id), std::move(list));
    }
    return result;
}

// With the stored children [F2, B9, F1], the real folders [F1, F3] and the real bookmarks [B9], F2
// is dropped because it does not name this folder. B9 and F1 keep their stored order, and F3 is
// added last, giving [B9, F1, F3]. An id stored twice is placed once, and children of any other
// type are dropped.
std::vector<ChildRef> SafariJoinAdapter::orderChildren(const JoinedFolder& folder,
                                                       const ChildIdsByParent& childFolderIds,
                                                       const ChildIdsByParent& childBookmarkIds) {
    // A folder with no group in a map gets a reference to this empty list, which outlives the
    // call.
    static const std::vector<SharedText> none;
    auto listOf = [&](const ChildIdsByParent& byParent) -> const std::vector<SharedText>& {
        auto found = byParent.find(folder.id);
        return found == byParent.end() ? none : found->second;
    };
    const auto& folderIds = listOf(childFolderIds);
    const auto& bookmarkIds = listOf(childBookmarkIds);
    TextViewSet folderSet;
    for (const SharedText& id : folderIds) {
        folderSet.insert(id.view());
    }
    TextViewSet bookmarkSet;
    for (const SharedText& id : bookmarkIds) {
        bookmarkSet.insert(id.view());
    }
    TextViewSet placedFolders;
    TextViewSet placedBookmarks;

    // The folder's own order wins for the children that are really there.
    std::vector<ChildRef> result;
    for (const auto& child : folder.children) {
        if (isText(child.type, kChildTypeFolder)) {
            if (folderSet.contains(child.id.view()) && placedFolders.insert(child.id.view()).second) {
                result.push_back(child);
            }
        } else if (isText(child.type, kChildTypeBookmark)) {
            if (bookmarkSet.contains(child.id.view()) && placedBookmarks.insert(child.id.view()).second) {
                result.push_back(child);
            }
        }
    }
    // Children it does not list yet come last, folders before bookmarks.
    for (const SharedText& id : folderIds) {
        if (!placedFolders.contains(id.view())) {
            result.push_back(ChildRef{kChildTypeFolder, id});
        }
    }
    for (const SharedText& id : bookmarkIds) {
        if (!placedBookmarks.contains(id.view())) {
            result.push_back(ChildRef{kChildTypeBookmark, id});
        }
    }
    return result;
}

// Keeps every folder marked as a sync root or a cloud sync root, in input order. itemCount counts
// the folder's own children, not the filtered list from deriveChildRefs.
std::vector<RootFolder> SafariJoinAdapter::getRootFolders(const std::vector<JoinedFolder>& folders) {
    std::vector<RootFolder> roots;
    for (const auto& folder : folders) {
        if (folder.isSyncRoot || folder.isCloudSyncRoot) {
            roots.push_back(RootFolder{
                .id = folder.id,
                .name = folder.name,
                .color = folder.color,
                .starred = folder.starred,
                .itemCount = static_cast<std::int64_t>(folder.children.size()),
                .isSyncRoot = folder.isSyncRoot,
                .isCloudSyncRoot = folder.isCloudSyncRoot,
                .cloudSourceDeviceId = folder.cloudSourceDeviceId,
            });
        }
    }
    return roots;
}

}  // namespace quorvane
