#pragma once

// What the adapter's stages (reading the files, the index and partition, the
// bookmarks, the folders and roots) share: the files' names and fixed values,
// the typed reading of node and metadata values, the record makers, and the
// documents kept between calls. Only the adapter's own sources include it.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "Join/SafariJoinAdapter.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/HugePages.hpp"

namespace quorvane {

namespace join_stages {

constexpr std::string_view kCacheFile = "bookmarks-cache.json";
constexpr std::string_view kBookmarkMetadataFile = "storage_quorvane_metadata_bookmarks.json";
constexpr std::string_view kFolderMetadataFile = "storage_quorvane_metadata_folders.json";
constexpr std::string_view kSettingsFile = "storage_pagecellar_settings.json";
constexpr std::string_view kIdentityFile = "identity.json";

constexpr std::string_view kLocalSourcePrefix = "mac-safari-";
constexpr std::string_view kSyncRootPrefix = "safari-sync-root-";
constexpr std::string_view kUnknownInstall = "unknown-install";
constexpr std::string_view kDefaultColor = "#6c757d";
constexpr std::string_view kDefaultSortOrder = "manual";
constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusTrashed = "trashed";
constexpr std::string_view kDefaultFolderId = "default";
constexpr std::string_view kTrashFolderId = "trash";
// Safari's own root: its children are the top level.
constexpr std::string_view kRootNodeId = "root____";

// A fresh arena for one document of one call (see ArenaDocument).
inline std::unique_ptr<json::monotonic_resource> newArena() {
    return std::make_unique<json::monotonic_resource>();
}

// Storage in the arena that does not own it: with it Boost.JSON skips the
// per-value bookkeeping of shared storage, and dropping a document is one free
// per arena block.
inline json::storage_ptr arenaStorage(const std::unique_ptr<json::monotonic_resource>& arena) {
    return json::storage_ptr(arena.get());
}

inline const json::object& emptyObject() {
    static const json::object empty;
    return empty;
}

// --- Typed reading of node and metadata values ---

// Most items have no metadata: an empty entry answers every key at once.
inline const json::value* field(const json::object& object, std::string_view key) {
    return object.empty() ? nullptr : object.if_contains(key);
}

inline std::optional<std::string_view> text(const json::object& object, std::string_view key) {
    const json::value* value = field(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return std::string_view(value->get_string());
}

inline std::optional<std::string_view> nonEmptyText(const json::object& object, std::string_view key) {
    auto value = text(object, key);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// The records' texts read from a document are copied into the call's arena;
// the fallbacks are literals.
inline SharedText textOr(SharedTextArena& texts, const json::object& object, std::string_view key,
                         SharedText fallback = {}) {
    auto value = text(object, key);
    return value ? texts.make(*value) : fallback;
}

inline std::optional<SharedText> optionalText(SharedTextArena& texts, const json::object& object,
                                              std::string_view key) {
    auto value = text(object, key);
    return value ? std::optional<SharedText>(texts.make(*value)) : std::nullopt;
}

inline bool flag(const json::object& object, std::string_view key) {
    return jsonBool(field(object, key)).value_or(false);
}

inline std::optional<std::int64_t> whole(const json::object& object, std::string_view key) {
    return jsonInt(field(object, key));
}

// The texts of a list of texts; empty unless every element is one.
inline SharedTextList textList(SharedTextArena& texts, const json::object& object, std::string_view key) {
    const json::array* array = jsonArray(field(object, key));
    if (array == nullptr || !std::all_of(array->begin(), array->end(),
                                         [](const json::value& element) { return element.is_string(); })) {
        return {};
    }
    SharedTextList list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        list.push_back(texts.make(element.get_string()));
    }
    return list;
}

// A heap copy, so that the record does not keep the call's arena alive.
inline OpenObject objectCopy(const json::object& object, std::string_view key) {
    const json::object* value = jsonObject(field(object, key));
    return value != nullptr ? OpenObject(*value, json::storage_ptr()) : OpenObject();
}

inline bool isText(std::string_view value, std::string_view constant) {
    return textEquals(value, constant);
}

inline std::string concat(std::string_view a, std::string_view b) {
    std::string result;
    result.reserve(a.size() + b.size());
    result.append(a);
    result.append(b);
    return result;
}

inline SharedTextList folderChildIds(const std::vector<ChildRef>& children, SharedTextArena& texts) {
    SharedTextList ids;
    for (const auto& child : children) {
        if (isText(child.type, kChildTypeFolder)) {
            ids.push_back(texts.share(child.id));
        }
    }
    return ids;
}

inline ReferenceMap cloudReference(SharedTextArena& texts, const SharedText& type, std::string_view id,
                                   const json::object& metadata, bool withUrl) {
    auto device = nonEmptyText(metadata, "cloudSourceDeviceId");
    if (!device) {
        return {};
    }
    const json::value* parent = metadata.if_contains("parentFolderId");
    ReferenceMap refs;
    refs.emplace(
        texts.make(concat("cloud-", *device)),
        ExternalRef{
            .type = type,
            .externalId = texts.make(id),
            // The stored value whatever its type; null when the key is missing.
            .externalParentId = parent != nullptr ? ReferenceParent::fromJson(*parent) : ReferenceParent(),
            .lastKnownTitle = textOr(texts, metadata, "name"),
            .lastKnownUrl =
                withUrl ? std::optional<SharedText>(textOr(texts, metadata, "url")) : std::nullopt});
    return refs;
}

inline void addLocalReference(ReferenceMap& refs, SharedTextArena& texts, const SharedText& sourceId,
                              const SharedText& type, const SharedText& id, const SharedText* parentId,
                              const SharedText& title, const SharedText* url) {
    refs.emplace(texts.share(sourceId),
                 ExternalRef{.type = type,
                             .externalId = texts.share(id),
                             .externalParentId = parentId != nullptr ? ReferenceParent(texts.share(*parentId))
                                                                     : ReferenceParent(),
                             .lastKnownTitle = texts.share(title),
                             .lastKnownUrl = url != nullptr ? std::optional<SharedText>(texts.share(*url))
                                                            : std::nullopt});
}

inline ReferenceMap localReference(SharedTextArena& texts, const SharedText& sourceId, const SharedText& type,
                                   const SharedText& id, const SharedText* parentId, const SharedText& title,
                                   const SharedText* url) {
    ReferenceMap refs;
    addLocalReference(refs, texts, sourceId, type, id, parentId, title, url);
    return refs;
}

// Appends the record that `make` returns, made in its place in the list: the
// records are large, and moving a hundred thousand of them costs as much as
// making them.
template <typename Record, typename Make>
inline void appendMade(std::vector<Record>& records, Make&& make) {
    struct Made {
        Make& make;
        operator Record() const { return make(); }
    };
    records.emplace_back(Made{make});
}

inline std::vector<ChildRef> childRefs(const std::vector<ChildRef>* children, SharedTextArena& texts) {
    std::vector<ChildRef> refs;
    if (children != nullptr) {
        refs.reserve(children->size());
        for (const ChildRef& child : *children) {
            refs.push_back(ChildRef{texts.share(child.type), texts.share(child.id)});
        }
    }
    return refs;
}

inline const SharedText kStatusActiveText = SharedText::ofStatic(kStatusActive);
inline const SharedText kDefaultColorText = SharedText::ofStatic(kDefaultColor);
inline const SharedText kDefaultSortOrderText = SharedText::ofStatic(kDefaultSortOrder);
inline const SharedText kSafariSourceName = SharedText::ofStatic("safari");

// A tree item's source: the one its metadata names, else the local Safari bookmarks.
template <typename Record>
inline void setLocalSource(Record& record, const json::object& entry, const SharedText& localSourceId,
                           SharedTextArena& texts) {
    auto syncSourceId = nonEmptyText(entry, "syncSourceId");
    record.syncSourceId = syncSourceId ? texts.make(*syncSourceId) : texts.share(localSourceId);
    auto syncSourceName = nonEmptyText(entry, "syncSourceName");
    record.syncSourceName = syncSourceName ? texts.make(*syncSourceName) : kSafariSourceName;
}

// A bookmark with everything every kind of bookmark reads from its metadata
// entry the same way; the makers set where it lives and where it comes from.
inline JoinedBookmark bookmarkFromEntry(SharedText id, SharedText name, SharedText url,
                                        const json::object& entry, SharedTextArena& texts) {
    SharedText key = SafariJoinAdapter::urlKey(url, texts);
    return JoinedBookmark{
        .id = std::move(id),
        .name = std::move(name),
        .url = std::move(url),
        .urlKey = std::move(key),
        .folders = {},
        .status = textOr(texts, entry, "status", kStatusActiveText),
        .starred = flag(entry, "starred"),
        .tags = textList(texts, entry, "tags"),
        .notes = textOr(texts, entry, "notes"),
        .description = textOr(texts, entry, "description"),
        .contentHash = optionalText(texts, entry, "contentHash"),
        .dateAdded = whole(entry, "dateAdded").value_or(0),
        .dateModified = whole(entry, "dateModified").value_or(0),
        .hasCustomIcon = flag(entry, "hasCustomIcon"),
        .dataUrl = optionalText(texts, entry, "dataUrl"),
        .cloudSourceDeviceId = optionalText(texts, entry, "cloudSourceDeviceId"),
        .syncSourceId = {},
        .syncSourceName = {},
        .perSourceSync = objectCopy(entry, "perSourceSync"),
        .externalRefs = {},
        .isCloudOrigin = false,
    };
}

// A folder with everything every kind of folder reads from its metadata entry
// the same way (an empty entry gives the fixed folders' values); the makers
// set its place, its kind and its source.
inline JoinedFolder folderFromEntry(SharedText id, SharedText name, const json::object& entry,
                                    std::vector<ChildRef> children, SharedTextArena& texts) {
    SharedTextList childIds = folderChildIds(children, texts);
    const auto itemCount = static_cast<std::int64_t>(children.size());
    return JoinedFolder{
        .id = std::move(id),
        .name = std::move(name),
        .plistRawTitle = {},
        .isCoreFolder = false,
        .parentId = std::nullopt,
        .children = std::move(children),
        .childIds = std::move(childIds),
        .color = textOr(texts, entry, "color", kDefaultColorText),
        .description = textOr(texts, entry, "description"),
        .starred = flag(entry, "starred"),
        .starredOrder = whole(entry, "starredOrder"),
        .icon = optionalText(texts, entry, "icon"),
        .sortOrder = textOr(texts, entry, "sortOrder", kDefaultSortOrderText),
        .isSyncRoot = false,
        .isCloudSyncRoot = flag(entry, "isCloudSyncRoot"),
        .cloudSourceDeviceId = optionalText(texts, entry, "cloudSourceDeviceId"),
        .dateCreated = whole(entry, "dateCreated").value_or(0),
        .dateModified = whole(entry, "dateModified").value_or(0),
        .level = 0,
        .itemCount = itemCount,
        .externalRefs = {},
        .perSourceSync = objectCopy(entry, "perSourceSync"),
        .shareUrl = optionalText(texts, entry, "shareUrl"),
        .shareCollectionId = optionalText(texts, entry, "shareCollectionId"),
        .shareCreatedAt = whole(entry, "shareCreatedAt"),
        .shareIncludesAnnotations = flag(entry, "shareIncludesAnnotations"),
        .aiSummary = optionalText(texts, entry, "aiSummary"),
        .aiTags = textList(texts, entry, "aiTags"),
        .syncSourceId = {},
        .syncSourceName = {},
        .isCloudOrigin = false,
    };
}

}  // namespace join_stages

// A parsed document kept with the bytes it was parsed from: the same bytes
// always parse to the same document, so it stands in for a fresh parse of them.
struct SafariJoinAdapter::CacheDocument {
    std::string data;
    // Read straight from the bytes: no node's `raw` is set.
    PlistIndex index;
};

struct SafariJoinAdapter::MetadataFile {
    std::string data;
    MetadataDocument document;

    // The bookmark entries matched against the tree of one cache document:
    // the folders need them for cloud folders and the bookmarks right after.
    // Its views point into `document`.
    mutable std::mutex matchMutex;
    mutable std::weak_ptr<const CacheDocument> matchedAgainst;
    mutable std::shared_ptr<const BookmarkMatch> match;
};

}  // namespace quorvane
