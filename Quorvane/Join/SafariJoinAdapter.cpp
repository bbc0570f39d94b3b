#include "Join/SafariJoinAdapter.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <utility>

namespace quorvane {

namespace {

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

// A fresh arena for one document of one call (see ArenaDocument).
std::unique_ptr<json::monotonic_resource> newArena() {
    return std::make_unique<json::monotonic_resource>();
}

// Storage in the arena that does not own it: with it Boost.JSON skips the
// per-value bookkeeping of shared storage, and dropping a document is one free
// per arena block.
json::storage_ptr arenaStorage(const std::unique_ptr<json::monotonic_resource>& arena) {
    return json::storage_ptr(arena.get());
}

const json::object& emptyObject() {
    static const json::object empty;
    return empty;
}

// --- Typed reading of node and metadata values ---

std::optional<std::string_view> text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return std::string_view(value->get_string());
}

std::optional<std::string_view> nonEmptyText(const json::object& object, std::string_view key) {
    auto value = text(object, key);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::string textOr(const json::object& object, std::string_view key, std::string_view fallback = {}) {
    return std::string(text(object, key).value_or(fallback));
}

std::optional<std::string> optionalText(const json::object& object, std::string_view key) {
    auto value = text(object, key);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

bool flag(const json::object& object, std::string_view key) {
    return jsonBool(jsonField(object, key)).value_or(false);
}

std::optional<std::int64_t> whole(const json::object& object, std::string_view key) {
    return jsonInt(jsonField(object, key));
}

std::vector<std::string> textList(const json::object& object, std::string_view key) {
    return jsonStringArray(jsonField(object, key)).value_or(std::vector<std::string>{});
}

// A heap copy, so that the record does not keep the call's arena alive.
OpenObject objectCopy(const json::object& object, std::string_view key) {
    const json::object* value = jsonObject(jsonField(object, key));
    return value != nullptr ? OpenObject(*value, json::storage_ptr()) : OpenObject();
}

bool isText(std::string_view value, std::string_view constant) {
    return textEquals(value, constant);
}

std::string concat(std::string_view a, std::string_view b) {
    std::string result;
    result.reserve(a.size() + b.size());
    result.append(a);
    result.append(b);
    return result;
}

std::vector<std::string> folderChildIds(const std::vector<ChildRef>& children) {
    std::vector<std::string> ids;
    for (const auto& child : children) {
        if (isText(child.type, kChildTypeFolder)) {
            ids.push_back(child.id);
        }
    }
    return ids;
}

json::value parentValue(std::optional<std::string_view> parentId) {
    return parentId ? json::value(json::string(*parentId)) : json::value(nullptr);
}

// The stored "parentFolderId" whatever its type; null when the key is missing.
json::value storedParentValue(const json::object& metadata) {
    const json::value* value = metadata.if_contains("parentFolderId");
    return value != nullptr ? json::value(*value, json::storage_ptr()) : json::value(nullptr);
}

ReferenceMap cloudReference(std::string_view type, std::string_view id, const json::object& metadata,
                            bool withUrl) {
    auto device = nonEmptyText(metadata, "cloudSourceDeviceId");
    if (!device) {
        return {};
    }
    ReferenceMap refs;
    refs.emplace(concat("cloud-", *device),
                 ExternalRef{.type = std::string(type),
                             .externalId = std::string(id),
                             .externalParentId = storedParentValue(metadata),
                             .lastKnownTitle = textOr(metadata, "name"),
                             .lastKnownUrl = withUrl ? std::optional<std::string>(textOr(metadata, "url"))
                                                     : std::nullopt});
    return refs;
}

ReferenceMap localReference(const std::string& sourceId, std::string_view type, std::string_view id,
                            std::optional<std::string_view> parentId, std::string_view title,
                            std::optional<std::string_view> url) {
    ReferenceMap refs;
    refs.emplace(sourceId,
                 ExternalRef{.type = std::string(type),
                             .externalId = std::string(id),
                             .externalParentId = parentValue(parentId),
                             .lastKnownTitle = std::string(title),
                             .lastKnownUrl = url ? std::optional<std::string>(*url) : std::nullopt});
    return refs;
}

std::vector<ChildRef> childRefs(const std::vector<PlistChild>* children) {
    std::vector<ChildRef> refs;
    if (children != nullptr) {
        refs.reserve(children->size());
        for (const auto& child : *children) {
            refs.push_back(child.toChildRef());
        }
    }
    return refs;
}

// A bookmark with everything every kind of bookmark reads from its metadata
// entry the same way; the makers set where it lives and where it comes from.
JoinedBookmark bookmarkFromEntry(std::string_view id, std::string_view name, std::string_view url,
                                 const json::object& entry) {
    return JoinedBookmark{
        .id = std::string(id),
        .name = std::string(name),
        .url = std::string(url),
        .urlKey = SafariJoinAdapter::urlKey(url),
        .folders = {},
        .status = textOr(entry, "status", kStatusActive),
        .starred = flag(entry, "starred"),
        .tags = textList(entry, "tags"),
        .notes = textOr(entry, "notes"),
        .description = textOr(entry, "description"),
        .contentHash = optionalText(entry, "contentHash"),
        .dateAdded = whole(entry, "dateAdded").value_or(0),
        .dateModified = whole(entry, "dateModified").value_or(0),
        .hasCustomIcon = flag(entry, "hasCustomIcon"),
        .dataUrl = optionalText(entry, "dataUrl"),
        .cloudSourceDeviceId = optionalText(entry, "cloudSourceDeviceId"),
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
JoinedFolder folderFromEntry(std::string id, std::string name, const json::object& entry,
                             std::vector<ChildRef> children) {
    std::vector<std::string> childIds = folderChildIds(children);
    const auto itemCount = static_cast<std::int64_t>(children.size());
    return JoinedFolder{
        .id = std::move(id),
        .name = std::move(name),
        .plistRawTitle = {},
        .isCoreFolder = false,
        .parentId = std::nullopt,
        .children = std::move(children),
        .childIds = std::move(childIds),
        .color = textOr(entry, "color", kDefaultColor),
        .description = textOr(entry, "description"),
        .starred = flag(entry, "starred"),
        .starredOrder = whole(entry, "starredOrder"),
        .icon = optionalText(entry, "icon"),
        .sortOrder = textOr(entry, "sortOrder", kDefaultSortOrder),
        .isSyncRoot = false,
        .isCloudSyncRoot = flag(entry, "isCloudSyncRoot"),
        .cloudSourceDeviceId = optionalText(entry, "cloudSourceDeviceId"),
        .dateCreated = whole(entry, "dateCreated").value_or(0),
        .dateModified = whole(entry, "dateModified").value_or(0),
        .level = 0,
        .itemCount = itemCount,
        .externalRefs = {},
        .perSourceSync = objectCopy(entry, "perSourceSync"),
        .shareUrl = optionalText(entry, "shareUrl"),
        .shareCollectionId = optionalText(entry, "shareCollectionId"),
        .shareCreatedAt = whole(entry, "shareCreatedAt"),
        .shareIncludesAnnotations = flag(entry, "shareIncludesAnnotations"),
        .aiSummary = optionalText(entry, "aiSummary"),
        .aiTags = textList(entry, "aiTags"),
        .syncSourceId = {},
        .syncSourceName = {},
        .isCloudOrigin = false,
    };
}

}  // namespace

// --- ParentToChildren ---

const std::vector<PlistChild>* ParentToChildren::find(std::optional<std::string_view> parentId) const {
    if (!parentId) {
        return topLevel.empty() ? nullptr : &topLevel;
    }
    auto found = byParent.find(*parentId);
    return found == byParent.end() ? nullptr : &found->second;
}

std::vector<PlistChild>& ParentToChildren::operator[](std::optional<std::string_view> parentId) {
    return parentId ? byParent[*parentId] : topLevel;
}

// --- Construction and identity ---

SafariJoinAdapter::SafariJoinAdapter(const AppGroupManager& appGroup, SafariJoinAdapterOptions options)
    : appGroup_(appGroup),
      logger_("JoinAdapter"),
      clock_(options.clock != nullptr ? *options.clock : Clock::system()),
      collator_(options.collationLocale),
      localInstallId_(resolveLocalInstallId(options.installIdLookup)),
      localSourceId_(concat(kLocalSourcePrefix, localInstallId_)),
      syncRootId_(concat(kSyncRootPrefix, localSourceId_)) {}

std::string SafariJoinAdapter::resolveLocalInstallId(
    const std::function<std::optional<std::string>()>& lookup) const {
    if (appGroup_.containerURL()) {
        if (auto settings = appGroup_.readJSONValue(kSettingsFile); settings && settings->is_object()) {
            if (auto id = nonEmptyText(settings->get_object(), "localInstallId")) {
                return std::string(*id);
            }
        }
        if (auto identity = appGroup_.readJSON(kIdentityFile)) {
            if (auto id = nonEmptyText(*identity, "localInstallId")) {
                return std::string(*id);
            }
        }
    }
    if (lookup) {
        if (auto id = lookup(); id && !id->empty()) {
            return *id;
        }
    }
    return std::string(kUnknownInstall);
}

// --- Reading the files ---

// A parsed document kept with the bytes it was parsed from: the same bytes
// always parse to the same document, so it stands in for a fresh parse of them.
struct SafariJoinAdapter::CacheDocument {
    std::string data;
    PlistTree tree;
    // Views into `tree`, whose nodes stay where they are when the tree moves.
    PlistIndex index;
};

struct SafariJoinAdapter::MetadataFile {
    std::string data;
    MetadataDocument document;
};

PlistTree SafariJoinAdapter::parsePlistCache(std::string_view data) const {
    auto arena = newArena();
    auto document = parseJson(data, arenaStorage(arena));
    if (!document || !document->is_object()) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    json::object& cache = document->get_object();
    json::value* nodes = cache.if_contains("tree");
    if (nodes == nullptr || jsonObjectArray(cache, "tree") == nullptr) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMalformed);
    }
    // Move construction keeps the arena (move assignment into other storage
    // would copy the whole tree).
    json::array tree(std::move(nodes->get_array()));
    return PlistTree{std::move(arena), std::move(tree)};
}

PlistTree SafariJoinAdapter::loadPlistCache() const {
    if (!appGroup_.containerURL()) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    auto data = appGroup_.readData(kCacheFile, true);
    if (!data) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    return parsePlistCache(*data);
}

std::shared_ptr<const SafariJoinAdapter::CacheDocument> SafariJoinAdapter::cacheDocument() const {
    if (!appGroup_.containerURL()) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    auto data = appGroup_.readData(kCacheFile, true);
    if (!data) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    std::lock_guard lock(documentsMutex_);
    if (cache_ && cache_->data == *data) {
        // What indexing the same tree again would have logged.
        logSkippedNodes(cache_->index.skippedNodes);
        return cache_;
    }
    // The old document goes before the new one is parsed, so that two are never held.
    cache_.reset();
    PlistTree tree = parsePlistCache(*data);
    auto document = std::make_shared<CacheDocument>(CacheDocument{std::move(*data), std::move(tree), {}});
    document->index = buildIndex(document->tree.value, false);
    cache_ = document;
    return document;
}

void SafariJoinAdapter::logSkippedNodes(std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        logger_.error("Skipping plist node without id");
    }
}

MetadataDocument SafariJoinAdapter::parseMetadata(std::string_view data) {
    auto arena = newArena();
    auto document = parseJson(data, arenaStorage(arena));
    if (!document || !document->is_object()) {
        return MetadataDocument{};
    }
    json::object& map = document->get_object();
    const bool allObjects = std::all_of(
        map.begin(), map.end(), [](const json::key_value_pair& entry) { return entry.value().is_object(); });
    if (allObjects) {
        json::object entries(std::move(map));
        return MetadataDocument{std::move(arena), std::move(entries)};
    }
    MetadataMap entries(arenaStorage(arena));
    entries.reserve(map.size());
    for (auto& entry : map) {
        if (entry.value().is_object()) {
            entries.emplace(entry.key(), std::move(entry.value()));
        }
    }
    return MetadataDocument{std::move(arena), std::move(entries)};
}

MetadataDocument SafariJoinAdapter::loadMetadata(std::string_view fileName) const {
    // An empty file reads as no document, uncounted, as with any JSON value.
    auto data = appGroup_.readData(fileName, false);
    return data ? parseMetadata(*data) : MetadataDocument{};
}

std::shared_ptr<const SafariJoinAdapter::MetadataFile> SafariJoinAdapter::metadataFile(
    std::string_view fileName, std::shared_ptr<const MetadataFile>& kept) const {
    static const auto none = std::make_shared<const MetadataFile>();
    auto data = appGroup_.readData(fileName, false);
    std::lock_guard lock(documentsMutex_);
    if (!data) {
        kept.reset();
        return none;
    }
    if (kept && kept->data == *data) {
        return kept;
    }
    kept.reset();
    MetadataDocument document = parseMetadata(*data);
    auto file = std::make_shared<const MetadataFile>(MetadataFile{std::move(*data), std::move(document)});
    kept = file;
    return file;
}

std::shared_ptr<const SafariJoinAdapter::MetadataFile> SafariJoinAdapter::bookmarkMetadataFile() const {
    return metadataFile(kBookmarkMetadataFile, bookmarkMetadata_);
}

std::shared_ptr<const SafariJoinAdapter::MetadataFile> SafariJoinAdapter::folderMetadataFile() const {
    return metadataFile(kFolderMetadataFile, folderMetadata_);
}

MetadataDocument SafariJoinAdapter::loadBookmarkMetadata() const {
    return loadMetadata(kBookmarkMetadataFile);
}

MetadataDocument SafariJoinAdapter::loadFolderMetadata() const {
    return loadMetadata(kFolderMetadataFile);
}

// --- The index of the cached tree ---

// Found in one pass over the node's keys: a parsed object holds each key once.
struct SafariJoinAdapter::NodeFields {
    std::optional<std::string_view> id;
    std::optional<std::string_view> title;
    std::optional<std::string_view> url;
    // The children when they are a list of objects.
    const json::array* children = nullptr;

    bool isBookmark() const { return url && !url->empty(); }
    std::string_view childType() const { return isBookmark() ? kChildTypeBookmark : kChildTypeFolder; }
};

SafariJoinAdapter::NodeFields SafariJoinAdapter::nodeFields(const json::object& node) {
    NodeFields fields;
    for (const auto& entry : node) {
        const std::string_view key = entry.key();
        const json::value& value = entry.value();
        if (key == "id") {
            if (value.is_string()) {
                fields.id = value.get_string();
            }
        } else if (key == "title") {
            if (value.is_string()) {
                fields.title = value.get_string();
            }
        } else if (key == "url") {
            if (value.is_string()) {
                fields.url = value.get_string();
            }
        } else if (key == "children") {
            const json::array* children = value.if_array();
            if (children != nullptr &&
                std::all_of(children->begin(), children->end(),
                            [](const json::value& child) { return child.is_object(); })) {
                fields.children = children;
            }
        }
    }
    return fields;
}

bool SafariJoinAdapter::isBookmarkNode(const json::object& node) {
    return nonEmptyText(node, "url").has_value();
}

namespace {

// Node objects in a forest, a bound for the index's tables.
std::size_t countNodes(const json::array& nodes) {
    std::size_t count = 0;
    std::vector<const json::array*> pending{&nodes};
    while (!pending.empty()) {
        const json::array* array = pending.back();
        pending.pop_back();
        for (const auto& element : *array) {
            if (const json::object* node = element.if_object()) {
                ++count;
                if (const json::array* children = jsonArray(node->if_contains("children"))) {
                    pending.push_back(children);
                }
            }
        }
    }
    return count;
}

}  // namespace

PlistIndex SafariJoinAdapter::buildPlistIndex(const json::array& tree) const {
    return buildIndex(tree, true);
}

PlistIndex SafariJoinAdapter::buildIndex(const json::array& tree, bool withLookups) const {
    PlistIndex index;
    // Sized once: growing tables of a hundred thousand ids rehashes them all again and again.
    const std::size_t nodes = countNodes(tree);
    if (withLookups) {
        index.nodeById.reserve(nodes);
    }
    index.bookmarkNodes.reserve(nodes);
    index.bookmarkUuidSet.reserve(nodes);
    index.parentToChildren.byParent.reserve(nodes / 8);
    for (const auto& element : tree) {
        const json::object& node = element.get_object();
        const NodeFields fields = nodeFields(node);
        if (fields.id && *fields.id == "root____" && fields.children != nullptr) {
            indexChildren(*fields.children, std::nullopt, 0, true, index, withLookups);
        } else {
            indexNode(node, fields, std::nullopt, 0, true, index, withLookups);
        }
    }
    return index;
}

void SafariJoinAdapter::indexPlistNode(const json::object& node, std::optional<std::string_view> parentId,
                                       std::int64_t level, bool isTopLevel, PlistIndex& into) const {
    indexNode(node, nodeFields(node), parentId, level, isTopLevel, into, true);
}

void SafariJoinAdapter::indexNode(const json::object& node, const NodeFields& fields,
                                  std::optional<std::string_view> parentId, std::int64_t level,
                                  bool isTopLevel, PlistIndex& into, bool withLookups) const {
    if (!fields.id || fields.id->empty()) {
        skipNode(into);
        return;
    }
    into.parentToChildren[parentId].push_back(PlistChild{fields.childType(), *fields.id});
    addNode(node, fields, parentId, level, isTopLevel, into, withLookups);
}

void SafariJoinAdapter::indexChildren(const json::array& children, std::optional<std::string_view> parentId,
                                      std::int64_t level, bool isTopLevel, PlistIndex& into,
                                      bool withLookups) const {
    // The siblings' list is found once, and again only after a subtree added
    // lists of its own (which may have moved it).
    std::vector<PlistChild>* siblings = nullptr;
    for (const auto& element : children) {
        const json::object& child = element.get_object();
        const NodeFields fields = nodeFields(child);
        if (!fields.id || fields.id->empty()) {
            skipNode(into);
            continue;
        }
        if (siblings == nullptr) {
            siblings = &into.parentToChildren[parentId];
        }
        siblings->push_back(PlistChild{fields.childType(), *fields.id});
        const std::size_t lists = into.parentToChildren.byParent.size();
        addNode(child, fields, parentId, level, isTopLevel, into, withLookups);
        if (into.parentToChildren.byParent.size() != lists) {
            siblings = nullptr;
        }
    }
}

void SafariJoinAdapter::addNode(const json::object& node, const NodeFields& fields,
                                std::optional<std::string_view> parentId, std::int64_t level, bool isTopLevel,
                                PlistIndex& into, bool withLookups) const {
    const std::string_view id = *fields.id;
    const PlistNode indexed{&node, parentId, level, isTopLevel};
    const bool bookmark = fields.isBookmark();
    if (bookmark) {
        into.bookmarkNodes.push_back(indexed);
        into.bookmarkUuidSet.insert(id);
    } else {
        into.folderNodes.push_back(indexed);
        into.folderUuidSet.insert(id);
        if (withLookups) {
            into.folderById.insert_or_assign(id, indexed);
        }
    }
    if (withLookups) {
        into.nodeById.insert_or_assign(id, std::pair<PlistNode, bool>(indexed, bookmark));
    }
    if (fields.children != nullptr) {
        indexChildren(*fields.children, id, level + 1, false, into, withLookups);
    }
}

void SafariJoinAdapter::skipNode(PlistIndex& into) const {
    logger_.error("Skipping plist node without id");
    ++into.skippedNodes;
}

// --- The metadata partition ---

MetadataPartition SafariJoinAdapter::partitionMetadata(const MetadataMap& metadata,
                                                       const TextViewSet& plistIds) const {
    return partition(metadata, plistIds, {});
}

MetadataPartition SafariJoinAdapter::partition(const MetadataMap& metadata, const TextViewSet& plistIds,
                                               std::string_view exceptId) const {
    MetadataPartition partition;
    for (const auto& entry : metadata) {
        const std::string_view id(entry.key());
        const json::object* object = jsonObject(&entry.value());
        if (object == nullptr || (!exceptId.empty() && textEquals(id, exceptId))) {
            continue;
        }
        if (plistIds.contains(id)) {
            partition.matched.insert_or_assign(id, object);
        } else if (nonEmptyText(*object, "cloudSourceDeviceId")) {
            partition.cloud.push_back({id, object});
        } else if (nonEmptyText(*object, "url") &&
                   isText(text(*object, "status").value_or(""), kStatusTrashed)) {
            partition.trashed.push_back({id, object});
        }
    }
    sortByName(partition.cloud);
    sortByName(partition.trashed);
    return partition;
}

bool SafariJoinAdapter::metadataNameOrder(const MetadataEntryRef& a, const MetadataEntryRef& b) const {
    const int order =
        collator_.compare(text(*a.entry, "name").value_or(""), text(*b.entry, "name").value_or(""));
    if (order != 0) {
        return order < 0;
    }
    return textScalarLess(a.id, b.id);
}

void SafariJoinAdapter::sortByName(std::vector<MetadataEntryRef>& entries) const {
    // The same order as metadataNameOrder, with each name's collation key made once.
    struct Keyed {
        std::string key;
        MetadataEntryRef entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (const auto& entry : entries) {
        keyed.push_back({collator_.sortKey(text(*entry.entry, "name").value_or("")), entry});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return textScalarLess(a.entry.id, b.entry.id);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        entries[i] = keyed[i].entry;
    }
}

std::string SafariJoinAdapter::urlKey(std::string_view url) {
    if (url.empty()) {
        return {};
    }
    // Lowercasing ASCII changes no length and neither "://" nor the dot, so the
    // key's range can be found first and lowercased once.
    std::string lowered;
    if (!isAscii(url)) {
        icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(url.data(), static_cast<int32_t>(url.size())));
        text.toLower(icu::Locale::getRoot());
        text.toUTF8String(lowered);
        url = lowered;
    }
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (url.size() >= 4 && lower(url[0]) == 'w' && lower(url[1]) == 'w' && lower(url[2]) == 'w' &&
        url[3] == '.') {
        url.remove_prefix(4);
    }
    if (url.ends_with('/')) {
        url.remove_suffix(1);
    }
    std::string key(url.size(), '\0');
    std::transform(url.begin(), url.end(), key.begin(), lower);
    return key;
}

// --- Bookmarks ---

std::vector<JoinedBookmark> SafariJoinAdapter::getAllBookmarks() const {
    const auto cache = cacheDocument();
    const PlistIndex& index = cache->index;
    const auto metadata = bookmarkMetadataFile();
    const MetadataPartition partition = partitionMetadata(metadata->document.value, index.bookmarkUuidSet);
    const std::string& syncRoot = syncRootId();

    std::vector<JoinedBookmark> bookmarks;
    bookmarks.reserve(index.bookmarkNodes.size() + partition.cloud.size() + partition.trashed.size());
    for (const PlistNode& node : index.bookmarkNodes) {
        const NodeFields fields = nodeFields(*node.raw);
        const json::object* entry = nullptr;
        if (fields.id && !partition.matched.empty()) {
            if (auto found = partition.matched.find(*fields.id); found != partition.matched.end()) {
                entry = found->second;
            }
        }
        bookmarks.push_back(treeBookmark(fields, node.parentId.value_or(syncRoot), entry));
    }
    for (const auto& [id, entry] : partition.cloud) {
        if (nonEmptyText(*entry, "url")) {
            bookmarks.push_back(makeCloudBookmark(id, *entry));
        }
    }
    for (const auto& [id, entry] : partition.trashed) {
        JoinedBookmark bookmark = bookmarkFromEntry(id, text(*entry, "name").value_or(""),
                                                    text(*entry, "url").value_or(""), *entry);
        bookmark.folders = {std::string(kTrashFolderId)};
        bookmark.status = std::string(kStatusTrashed);
        bookmark.cloudSourceDeviceId = std::nullopt;
        bookmark.syncSourceId = localSourceId_;
        bookmark.syncSourceName = "safari";
        bookmarks.push_back(std::move(bookmark));
    }
    return bookmarks;
}

JoinedBookmark SafariJoinAdapter::makeJoinedBookmark(const json::object& node,
                                                     std::optional<std::string_view> parentId,
                                                     const json::object* metadata) const {
    return treeBookmark(nodeFields(node), parentId, metadata);
}

JoinedBookmark SafariJoinAdapter::treeBookmark(const NodeFields& fields,
                                               std::optional<std::string_view> parentId,
                                               const json::object* metadata) const {
    const json::object& entry = metadata != nullptr ? *metadata : emptyObject();
    const std::string_view id = fields.id.value_or("");
    const std::string_view title = fields.title.value_or("");
    const std::string_view url = fields.url.value_or("");
    JoinedBookmark bookmark = bookmarkFromEntry(id, title, url, entry);
    if (parentId) {
        bookmark.folders.emplace_back(*parentId);
    }
    auto syncSourceId = nonEmptyText(entry, "syncSourceId");
    bookmark.syncSourceId = syncSourceId ? std::string(*syncSourceId) : localSourceId_;
    bookmark.syncSourceName = std::string(nonEmptyText(entry, "syncSourceName").value_or("safari"));
    bookmark.externalRefs = localReference(localSourceId_, kChildTypeBookmark, id, parentId, title, url);
    return bookmark;
}

JoinedBookmark SafariJoinAdapter::makeCloudBookmark(std::string_view id, const json::object& metadata) const {
    JoinedBookmark bookmark = bookmarkFromEntry(id, text(metadata, "name").value_or(""),
                                                text(metadata, "url").value_or(""), metadata);
    if (auto parent = text(metadata, "parentFolderId")) {
        bookmark.folders.emplace_back(*parent);
    }
    bookmark.syncSourceId = textOr(metadata, "syncSourceId");
    bookmark.syncSourceName = textOr(metadata, "syncSourceName");
    bookmark.externalRefs = cloudBookmarkExternalRefs(id, metadata);
    bookmark.isCloudOrigin = true;
    return bookmark;
}

ReferenceMap SafariJoinAdapter::localBookmarkExternalRefs(const json::object& node,
                                                          std::optional<std::string_view> parentId) const {
    return localReference(localSourceId_, kChildTypeBookmark, text(node, "id").value_or(""), parentId,
                          text(node, "title").value_or(""), text(node, "url").value_or(""));
}

ReferenceMap SafariJoinAdapter::localFolderExternalRefs(const json::object& node,
                                                        std::optional<std::string_view> parentId) const {
    return localReference(localSourceId_, kChildTypeFolder, text(node, "id").value_or(""), parentId,
                          text(node, "title").value_or(""), std::nullopt);
}

ReferenceMap SafariJoinAdapter::cloudBookmarkExternalRefs(std::string_view id, const json::object& metadata) {
    return cloudReference(kChildTypeBookmark, id, metadata, true);
}

ReferenceMap SafariJoinAdapter::cloudFolderExternalRefs(std::string_view id, const json::object& metadata) {
    return cloudReference(kChildTypeFolder, id, metadata, false);
}

// --- Folders ---

std::vector<JoinedFolder> SafariJoinAdapter::getAllFolders() const {
    const auto cache = cacheDocument();
    const PlistIndex& index = cache->index;
    const auto folderMetadata = folderMetadataFile();
    const MetadataMap& metadata = folderMetadata->document.value;
    const std::string& syncRoot = syncRootId();

    // The sync root's own entry dresses the synthetic root and is listed nowhere else.
    const json::object* rootEntry = nullptr;
    for (const auto& entry : metadata) {
        if (textEquals(entry.key(), syncRoot)) {
            rootEntry = &entry.value().get_object();
            break;
        }
    }
    const MetadataPartition partition = this->partition(metadata, index.folderUuidSet, syncRoot);

    std::vector<JoinedFolder> folders;
    folders.reserve(index.folderNodes.size() + partition.cloud.size() + 3);
    for (const PlistNode& node : index.folderNodes) {
        const NodeFields fields = nodeFields(*node.raw);
        const std::string_view id = fields.id.value_or("");
        const json::object* entry = nullptr;
        if (auto found = partition.matched.find(id); found != partition.matched.end()) {
            entry = found->second;
        }
        folders.push_back(treeFolder(fields, node.parentId ? *node.parentId : std::string_view(syncRoot),
                                     entry, node.parentId ? node.level + 1 : 1,
                                     childRefs(index.parentToChildren.find(id)), node.isTopLevel));
    }

    const std::int64_t now = clock_.nowMilliseconds();
    folders.push_back(makeSyncRoot(rootEntry, childRefs(index.parentToChildren.find(std::nullopt)), now));

    // Children of cloud folders that stored none, derived from the parents
    // their cloud children name; the bookmark metadata is read only if needed.
    ChildIdsByParent cloudFoldersByParent;
    bool folderChildrenIndexed = false;
    std::shared_ptr<const MetadataFile> bookmarkMetadata;
    std::optional<MetadataPartition> bookmarkPartition;
    ChildIdsByParent cloudBookmarksByParent;
    for (const auto& [id, entry] : partition.cloud) {
        JoinedFolder folder = makeCloudFolder(id, *entry);
        if (folder.children.empty()) {
            if (!folderChildrenIndexed) {
                for (const auto& [childId, child] : partition.cloud) {
                    if (auto parent = text(*child, "parentFolderId")) {
                        cloudFoldersByParent[*parent].push_back(childId);
                    }
                }
                folderChildrenIndexed = true;
            }
            if (!bookmarkPartition) {
                bookmarkMetadata = bookmarkMetadataFile();
                bookmarkPartition =
                    partitionMetadata(bookmarkMetadata->document.value, index.bookmarkUuidSet);
                for (const auto& [childId, child] : bookmarkPartition->cloud) {
                    auto parent = text(*child, "parentFolderId");
                    auto status = text(*child, "status");
                    if (parent && nonEmptyText(*child, "url") &&
                        !(status && isText(*status, kStatusTrashed))) {
                        cloudBookmarksByParent[*parent].push_back(childId);
                    }
                }
            }
            std::vector<ChildRef> children;
            if (auto found = cloudFoldersByParent.find(id); found != cloudFoldersByParent.end()) {
                for (std::string_view childId : found->second) {
                    children.push_back(ChildRef{kChildTypeFolder, std::string(childId)});
                }
            }
            if (auto found = cloudBookmarksByParent.find(id); found != cloudBookmarksByParent.end()) {
                for (std::string_view childId : found->second) {
                    children.push_back(ChildRef{kChildTypeBookmark, std::string(childId)});
                }
            }
            folder.childIds = folderChildIds(children);
            folder.itemCount = static_cast<std::int64_t>(children.size());
            folder.children = std::move(children);
        }
        folders.push_back(std::move(folder));
    }

    // Their contents exist only in the child lists.
    folders.push_back(folderFromEntry(std::string(kDefaultFolderId), "Quorvane Root", emptyObject(), {}));
    folders.push_back(folderFromEntry(std::string(kTrashFolderId), "Trash", emptyObject(), {}));
    return folders;
}

JoinedFolder SafariJoinAdapter::makeJoinedFolder(const json::object& node,
                                                 std::optional<std::string_view> parentId,
                                                 const json::object* metadata, std::int64_t level,
                                                 std::vector<ChildRef> children, bool isCoreFolder) const {
    return treeFolder(nodeFields(node), parentId, metadata, level, std::move(children), isCoreFolder);
}

JoinedFolder SafariJoinAdapter::treeFolder(const NodeFields& fields, std::optional<std::string_view> parentId,
                                           const json::object* metadata, std::int64_t level,
                                           std::vector<ChildRef> children, bool isCoreFolder) const {
    const json::object& entry = metadata != nullptr ? *metadata : emptyObject();
    const std::string_view id = fields.id.value_or("");
    const std::string_view title = fields.title.value_or("");
    std::string_view name = title;
    // Safari's own names of its two fixed folders, exactly as written.
    if (title == "BookmarksBar") {
        name = "Favorites";
    } else if (title == "BookmarksMenu") {
        name = "Bookmarks Menu";
    }
    JoinedFolder folder = folderFromEntry(std::string(id), std::string(name), entry, std::move(children));
    folder.plistRawTitle = title;
    folder.isCoreFolder = isCoreFolder;
    folder.parentId = parentId ? std::optional<std::string>(std::string(*parentId)) : std::nullopt;
    folder.level = level;
    folder.externalRefs = localReference(localSourceId_, kChildTypeFolder, id, parentId, title, std::nullopt);
    auto syncSourceId = nonEmptyText(entry, "syncSourceId");
    folder.syncSourceId = syncSourceId ? std::string(*syncSourceId) : localSourceId_;
    folder.syncSourceName = std::string(nonEmptyText(entry, "syncSourceName").value_or("safari"));
    return folder;
}

JoinedFolder SafariJoinAdapter::makeSyncRoot(const json::object* rootEntry, std::vector<ChildRef> topLevel,
                                             std::int64_t now) const {
    const json::object& entry = rootEntry != nullptr ? *rootEntry : emptyObject();
    JoinedFolder root = folderFromEntry(syncRootId_, "Mac Safari", entry, std::move(topLevel));
    // Its name, source, cloud fields and references are its own, whatever the entry says.
    root.description = textOr(entry, "description", "Local browser bookmarks");
    root.isSyncRoot = true;
    root.isCloudSyncRoot = false;
    root.cloudSourceDeviceId = std::nullopt;
    root.dateCreated = whole(entry, "dateCreated").value_or(now);
    root.dateModified = whole(entry, "dateModified").value_or(now);
    root.syncSourceId = localSourceId_;
    root.syncSourceName = "Mac Safari";
    return root;
}

JoinedFolder SafariJoinAdapter::makeCloudFolder(std::string_view id, const json::object& metadata) const {
    std::vector<ChildRef> children;
    if (const json::array* stored = jsonObjectArray(metadata, "children")) {
        for (const auto& element : *stored) {
            const json::object& child = element.get_object();
            auto type = text(child, "type");
            auto childId = text(child, "id");
            if (type && childId) {
                children.push_back(ChildRef{std::string(*type), std::string(*childId)});
            }
        }
    }
    JoinedFolder folder =
        folderFromEntry(std::string(id), textOr(metadata, "name"), metadata, std::move(children));
    folder.parentId = optionalText(metadata, "parentFolderId");
    folder.externalRefs = cloudFolderExternalRefs(id, metadata);
    folder.syncSourceId = textOr(metadata, "syncSourceId");
    folder.syncSourceName = textOr(metadata, "syncSourceName");
    folder.isCloudOrigin = true;
    return folder;
}

// --- Child lists and root folders ---

ChildRefMap SafariJoinAdapter::deriveChildRefs(const std::vector<JoinedFolder>& folders,
                                               const std::vector<JoinedBookmark>& bookmarks) const {
    // The ids whose bookmark is trashed, the last bookmark of an id counting.
    // Only these are ever looked up, and there are few of them; an index of
    // every bookmark would cost more than all the lists together.
    TextViewSet trashedIds;
    for (const auto& bookmark : bookmarks) {
        if (isText(bookmark.status, kStatusTrashed)) {
            trashedIds.insert(bookmark.id);
        } else if (!trashedIds.empty()) {
            trashedIds.erase(bookmark.id);
        }
    }
    auto isTrashedBookmark = [&](std::string_view id) { return trashedIds.contains(id); };

    ChildIdsByParent cloudChildFolders;
    for (const auto& folder : folders) {
        if (folder.isCloudOrigin && folder.parentId && !folder.parentId->empty()) {
            cloudChildFolders[*folder.parentId].push_back(folder.id);
        }
    }
    ChildIdsByParent cloudChildBookmarks;
    std::vector<std::string_view> defaultList;
    for (const auto& bookmark : bookmarks) {
        if (!bookmark.isCloudOrigin || bookmark.url.empty() || isText(bookmark.status, kStatusTrashed)) {
            continue;
        }
        if (!bookmark.folders.empty() && !bookmark.folders.front().empty()) {
            cloudChildBookmarks[bookmark.folders.front()].push_back(bookmark.id);
        } else {
            defaultList.push_back(bookmark.id);
        }
    }
    auto appendIds = [](std::vector<ChildRef>& list, const ChildIdsByParent& byParent,
                        std::string_view parent, const char* type) {
        if (auto found = byParent.find(parent); found != byParent.end()) {
            for (std::string_view id : found->second) {
                list.push_back(ChildRef{type, std::string(id)});
            }
        }
    };

    const std::string& syncRoot = syncRootId();
    ChildRefMap result;
    result.reserve(folders.size());
    for (const auto& folder : folders) {
        std::vector<ChildRef> list;
        if (isText(folder.id, kTrashFolderId)) {
            for (const auto& bookmark : bookmarks) {
                if (isText(bookmark.status, kStatusTrashed)) {
                    list.push_back(ChildRef{kChildTypeBookmark, bookmark.id});
                }
            }
        } else if (isText(folder.id, kDefaultFolderId)) {
            for (std::string_view id : defaultList) {
                list.push_back(ChildRef{kChildTypeBookmark, std::string(id)});
            }
        } else if (isText(folder.id, syncRoot)) {
            list.reserve(folder.children.size());
            for (const auto& child : folder.children) {
                if (isText(child.type, kChildTypeFolder)) {
                    list.push_back(child);
                }
            }
            for (const auto& child : folder.children) {
                if (isText(child.type, kChildTypeBookmark) && !isTrashedBookmark(child.id)) {
                    list.push_back(child);
                }
            }
        } else if (folder.isCloudOrigin) {
            list = orderChildren(folder, cloudChildFolders, cloudChildBookmarks);
        } else {
            list.reserve(folder.children.size());
            for (const auto& child : folder.children) {
                if (!(isText(child.type, kChildTypeBookmark) && isTrashedBookmark(child.id))) {
                    list.push_back(child);
                }
            }
            appendIds(list, cloudChildFolders, folder.id, kChildTypeFolder);
            appendIds(list, cloudChildBookmarks, folder.id, kChildTypeBookmark);
        }
        result.insert_or_assign(folder.id, std::move(list));
    }
    return result;
}

std::vector<ChildRef> SafariJoinAdapter::orderChildren(const JoinedFolder& folder,
                                                       const ChildIdsByParent& childFolderIds,
                                                       const ChildIdsByParent& childBookmarkIds) {
    static const std::vector<std::string_view> none;
    auto listOf = [&](const ChildIdsByParent& byParent) -> const std::vector<std::string_view>& {
        auto found = byParent.find(folder.id);
        return found == byParent.end() ? none : found->second;
    };
    const auto& folderIds = listOf(childFolderIds);
    const auto& bookmarkIds = listOf(childBookmarkIds);
    const TextViewSet folderSet(folderIds.begin(), folderIds.end());
    const TextViewSet bookmarkSet(bookmarkIds.begin(), bookmarkIds.end());
    TextViewSet placedFolders;
    TextViewSet placedBookmarks;

    // The folder's own order wins for the children that are really there.
    std::vector<ChildRef> result;
    for (const auto& child : folder.children) {
        if (isText(child.type, kChildTypeFolder)) {
            if (folderSet.contains(child.id) && placedFolders.insert(child.id).second) {
                result.push_back(child);
            }
        } else if (isText(child.type, kChildTypeBookmark)) {
            if (bookmarkSet.contains(child.id) && placedBookmarks.insert(child.id).second) {
                result.push_back(child);
            }
        }
    }
    // Children it does not list yet come last, folders before bookmarks.
    for (std::string_view id : folderIds) {
        if (!placedFolders.contains(id)) {
            result.push_back(ChildRef{kChildTypeFolder, std::string(id)});
        }
    }
    for (std::string_view id : bookmarkIds) {
        if (!placedBookmarks.contains(id)) {
            result.push_back(ChildRef{kChildTypeBookmark, std::string(id)});
        }
    }
    return result;
}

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
