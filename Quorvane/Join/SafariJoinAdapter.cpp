#include "Join/SafariJoinAdapter.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <tuple>
#include <utility>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/HugePages.hpp"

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
// Safari's own root: its children are the top level.
constexpr std::string_view kRootNodeId = "root____";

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

// Most items have no metadata: an empty entry answers every key at once.
const json::value* field(const json::object& object, std::string_view key) {
    return object.empty() ? nullptr : object.if_contains(key);
}

std::optional<std::string_view> text(const json::object& object, std::string_view key) {
    const json::value* value = field(object, key);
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

// The records' texts read from a document are copied into the call's arena;
// the fallbacks are literals.
SharedText textOr(SharedTextArena& texts, const json::object& object, std::string_view key,
                  SharedText fallback = {}) {
    auto value = text(object, key);
    return value ? texts.make(*value) : fallback;
}

std::optional<SharedText> optionalText(SharedTextArena& texts, const json::object& object,
                                       std::string_view key) {
    auto value = text(object, key);
    return value ? std::optional<SharedText>(texts.make(*value)) : std::nullopt;
}

bool flag(const json::object& object, std::string_view key) {
    return jsonBool(field(object, key)).value_or(false);
}

std::optional<std::int64_t> whole(const json::object& object, std::string_view key) {
    return jsonInt(field(object, key));
}

// The texts of a list of texts; empty unless every element is one.
SharedTextList textList(SharedTextArena& texts, const json::object& object, std::string_view key) {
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
OpenObject objectCopy(const json::object& object, std::string_view key) {
    const json::object* value = jsonObject(field(object, key));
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

SharedTextList folderChildIds(const std::vector<ChildRef>& children, SharedTextArena& texts) {
    SharedTextList ids;
    for (const auto& child : children) {
        if (isText(child.type, kChildTypeFolder)) {
            ids.push_back(texts.share(child.id));
        }
    }
    return ids;
}

ReferenceMap cloudReference(SharedTextArena& texts, const SharedText& type, std::string_view id,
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

void addLocalReference(ReferenceMap& refs, SharedTextArena& texts, const SharedText& sourceId,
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

ReferenceMap localReference(SharedTextArena& texts, const SharedText& sourceId, const SharedText& type,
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
void appendMade(std::vector<Record>& records, Make&& make) {
    struct Made {
        Make& make;
        operator Record() const { return make(); }
    };
    records.emplace_back(Made{make});
}

std::vector<ChildRef> childRefs(const std::vector<ChildRef>* children, SharedTextArena& texts) {
    std::vector<ChildRef> refs;
    if (children != nullptr) {
        refs.reserve(children->size());
        for (const ChildRef& child : *children) {
            refs.push_back(ChildRef{texts.share(child.type), texts.share(child.id)});
        }
    }
    return refs;
}

const SharedText kStatusActiveText = SharedText::ofStatic(kStatusActive);
const SharedText kDefaultColorText = SharedText::ofStatic(kDefaultColor);
const SharedText kDefaultSortOrderText = SharedText::ofStatic(kDefaultSortOrder);
const SharedText kSafariSourceName = SharedText::ofStatic("safari");

// A tree item's source: the one its metadata names, else the local Safari bookmarks.
template <typename Record>
void setLocalSource(Record& record, const json::object& entry, const SharedText& localSourceId,
                    SharedTextArena& texts) {
    auto syncSourceId = nonEmptyText(entry, "syncSourceId");
    record.syncSourceId = syncSourceId ? texts.make(*syncSourceId) : texts.share(localSourceId);
    auto syncSourceName = nonEmptyText(entry, "syncSourceName");
    record.syncSourceName = syncSourceName ? texts.make(*syncSourceName) : kSafariSourceName;
}

// A bookmark with everything every kind of bookmark reads from its metadata
// entry the same way; the makers set where it lives and where it comes from.
JoinedBookmark bookmarkFromEntry(SharedText id, SharedText name, SharedText url, const json::object& entry,
                                 SharedTextArena& texts) {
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
JoinedFolder folderFromEntry(SharedText id, SharedText name, const json::object& entry,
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

}  // namespace

// --- ParentToChildren ---

const std::vector<ChildRef>* ParentToChildren::find(std::optional<std::string_view> parentId) const {
    if (!parentId) {
        return topLevel.empty() ? nullptr : &topLevel;
    }
    auto found = byParent.find(*parentId);
    return found == byParent.end() ? nullptr : &found->second;
}

std::vector<ChildRef>& ParentToChildren::operator[](std::optional<std::string_view> parentId) {
    return parentId ? byParent[*parentId] : topLevel;
}

// --- Construction and identity ---

SafariJoinAdapter::SafariJoinAdapter(const AppGroupManager& appGroup, SafariJoinAdapterOptions options)
    : appGroup_(appGroup),
      logger_("JoinAdapter"),
      clock_(options.clock != nullptr ? *options.clock : Clock::system()),
      collator_(options.collationLocale),
      localInstallId_(resolveLocalInstallId(options.installIdLookup)),
      localSourceId_(SharedText::lasting(concat(kLocalSourcePrefix, localInstallId_))),
      syncRootId_(SharedText::lasting(concat(kSyncRootPrefix, localSourceId_))) {}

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

std::shared_ptr<const SafariJoinAdapter::BookmarkMatch> SafariJoinAdapter::bookmarkMatch(
    const std::shared_ptr<const MetadataFile>& metadata,
    const std::shared_ptr<const CacheDocument>& cache) const {
    std::lock_guard lock(metadata->matchMutex);
    if (metadata->match && metadata->matchedAgainst.lock() == cache) {
        return metadata->match;
    }
    metadata->match =
        std::make_shared<const BookmarkMatch>(matchBookmarks(metadata->document.value, cache->index));
    metadata->matchedAgainst = cache;
    return metadata->match;
}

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

template <typename Document>
std::shared_ptr<const Document> SafariJoinAdapter::snapshot(
    const std::shared_ptr<const Document>& kept) const {
    std::lock_guard lock(documentsMutex_);
    return kept;
}

// A file read again: with the bytes of the document kept from it, an unchanged
// file is compared as it is read instead of copied.
template <typename Document>
std::optional<std::string> SafariJoinAdapter::readKeptFile(std::string_view name, bool countEmpty,
                                                           const Document* kept, bool& unchanged) const {
    unchanged = false;
    return kept != nullptr ? appGroup_.readDataUnlessUnchanged(name, countEmpty, kept->data, unchanged)
                           : appGroup_.readData(name, countEmpty);
}

std::shared_ptr<const SafariJoinAdapter::CacheDocument> SafariJoinAdapter::cacheDocument() const {
    if (!appGroup_.containerURL()) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    std::shared_ptr<const CacheDocument> kept = snapshot(cache_);
    bool unchanged = false;
    auto data = readKeptFile(kCacheFile, true, kept.get(), unchanged);
    if (!data) {
        throw SafariJoinAdapterException(SafariJoinAdapterError::plistCacheMissing);
    }
    std::lock_guard lock(documentsMutex_);
    if (unchanged && cache_ == kept) {
        // What indexing the same tree again would have logged.
        logSkippedNodes(kept->index.skippedNodes);
        return kept;
    }
    if (unchanged) {
        // Replaced meanwhile by another call; the bytes read are those kept before.
        data = kept->data;
    }
    // The old document goes before the new one is parsed, so that two are never held.
    kept.reset();
    cache_.reset();
    auto document = std::make_shared<CacheDocument>();
    CacheTree tree = readCacheTree(*data, document->index.texts);
    indexTree(tree, document->index, false);
    document->data = std::move(*data);
    cache_ = document;
    return document;
}

void SafariJoinAdapter::logSkippedNodes(std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        logger_.error("Skipping plist node without id");
    }
}

void SafariJoinAdapter::releaseKeptFiles() {
    std::lock_guard lock(documentsMutex_);
    if (cache_ || bookmarkMetadata_ || folderMetadata_) {
        releaseInBackground(
            std::make_tuple(std::move(cache_), std::move(bookmarkMetadata_), std::move(folderMetadata_)));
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
    std::shared_ptr<const MetadataFile> last = snapshot(kept);
    bool unchanged = false;
    auto data = readKeptFile(fileName, false, last.get(), unchanged);
    std::lock_guard lock(documentsMutex_);
    if (!data) {
        kept.reset();
        return none;
    }
    if (unchanged) {
        if (kept == last) {
            return last;
        }
        data = last->data;
    }
    last.reset();
    kept.reset();
    auto file = std::make_shared<MetadataFile>();
    file->document = parseMetadata(*data);
    file->data = std::move(*data);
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

// --- The memory report ---

void PlistIndex::countHeldBytes(HeldBytes& into) const {
    for (const auto* nodes : {&bookmarkNodes, &folderNodes}) {
        into.vector(*nodes);
        for (const PlistNode& node : *nodes) {
            quorvane::countHeldBytes(node.id, into);
            quorvane::countHeldBytes(node.title, into);
            quorvane::countHeldBytes(node.url, into);
        }
    }
    into.flatTable(bookmarkUuidSet);
    into.flatTable(folderUuidSet);
    into.flatTable(folderById);
    into.flatTable(nodeById);
    into.vector(parentToChildren.topLevel);
    into.flatTable(parentToChildren.byParent);
    for (const auto& [parent, children] : parentToChildren.byParent) {
        into.vector(children);
    }
}

void SafariJoinAdapter::countKeptBytes(HeldBytes& into) const {
    std::lock_guard lock(documentsMutex_);
    if (cache_) {
        into.string(cache_->data);
        cache_->index.countHeldBytes(into);
    }
    for (const auto* file : {&bookmarkMetadata_, &folderMetadata_}) {
        if (*file) {
            into.string((*file)->data);
            into.json((*file)->document.value);
            std::lock_guard matchLock((*file)->matchMutex);
            if (const auto& match = (*file)->match; match && into.firstVisit(match.get())) {
                into.vector(match->nodeEntries);
                into.flatTable(match->partition.matched);
                into.vector(match->partition.cloud);
                into.vector(match->partition.trashed);
            }
        }
    }
}

// --- The index of the cached tree ---

bool SafariJoinAdapter::isBookmarkNode(const json::object& node) {
    return nonEmptyText(node, "url").has_value();
}

PlistIndex SafariJoinAdapter::buildPlistIndex(const json::array& tree) const {
    PlistIndex index;
    CacheTree nodes = collectCacheTree(tree, index.texts);
    indexTree(nodes, index, true);
    return index;
}

void SafariJoinAdapter::indexTree(CacheTree& tree, PlistIndex& index, bool withLookups) const {
    // Sized once: growing tables of a hundred thousand ids rehashes them all again and again.
    const std::size_t nodes = tree.nodes.size();
    if (withLookups) {
        index.nodeById.reserve(nodes);
        index.bookmarkUuidSet.reserve(nodes);
    }
    index.bookmarkNodes.reserve(nodes);
    const HugePagesWhileFilling hugePages(index.bookmarkNodes.data(),
                                          index.bookmarkNodes.capacity() * sizeof(PlistNode));
    index.parentToChildren.byParent.reserve(nodes / 8);
    const std::optional<SharedText> topLevel;
    for (std::uint32_t at = tree.rootsBegin; at < tree.rootsEnd; at = tree.nodes[at].end) {
        CacheTreeNode& node = tree.nodes[at];
        if (node.id == kRootNodeId && node.hasChildren) {
            indexChildren(tree, node.childrenBegin, node.childrenEnd, topLevel, 0, true, index, withLookups);
        } else if (node.id.empty()) {
            skipNode(index);
        } else {
            const SharedText& type = childType(node);
            PlistNode indexed = makeNode(node, topLevel, 0, true, index);
            index.parentToChildren.topLevel.push_back(ChildRef{type, index.texts.share(indexed.id)});
            addNode(tree, at, std::move(indexed), index, withLookups);
        }
    }
}

void SafariJoinAdapter::indexPlistNode(const json::object& node, std::optional<std::string_view> parentId,
                                       std::int64_t level, bool isTopLevel, PlistIndex& into) const {
    CacheTree tree = collectCacheTree(node, into.texts);
    CacheTreeNode& fields = tree.nodes.front();
    if (fields.id.empty()) {
        skipNode(into);
        return;
    }
    std::optional<SharedText> parent;
    if (parentId) {
        parent = into.texts.make(*parentId);
    }
    const SharedText& type = childType(fields);
    PlistNode indexed = makeNode(fields, parent, level, isTopLevel, into);
    into.parentToChildren[parent ? std::optional<std::string_view>(parent->view()) : std::nullopt].push_back(
        ChildRef{type, into.texts.share(indexed.id)});
    addNode(tree, 0, std::move(indexed), into, true);
}

const SharedText& SafariJoinAdapter::childType(const CacheTreeNode& node) {
    return node.isBookmark() ? kChildTypeBookmark : kChildTypeFolder;
}

PlistNode SafariJoinAdapter::makeNode(CacheTreeNode& node, const std::optional<SharedText>& parentId,
                                      std::int64_t level, bool isTopLevel, PlistIndex& into) const {
    // The node's texts move on: a tree node is indexed once at most.
    return PlistNode{
        .raw = node.raw,
        .parentId = parentId ? std::optional<SharedText>(into.texts.share(*parentId)) : std::nullopt,
        .level = level,
        .isTopLevel = isTopLevel,
        .id = std::move(node.id),
        .title = std::move(node.title),
        .url = std::move(node.url)};
}

void SafariJoinAdapter::indexChildren(CacheTree& tree, std::uint32_t begin, std::uint32_t end,
                                      const std::optional<SharedText>& parentId, std::int64_t level,
                                      bool isTopLevel, PlistIndex& into, bool withLookups) const {
    const std::optional<std::string_view> parentKey =
        parentId ? std::optional<std::string_view>(parentId->view()) : std::nullopt;
    // The siblings' list is found once, and again only after a subtree added
    // lists of its own (which may have moved it).
    std::vector<ChildRef>* siblings = nullptr;
    for (std::uint32_t at = begin; at < end; at = tree.nodes[at].end) {
        CacheTreeNode& child = tree.nodes[at];
        if (child.id.empty()) {
            skipNode(into);
            continue;
        }
        if (siblings == nullptr) {
            siblings = &into.parentToChildren[parentKey];
            if (siblings->empty()) {
                // Sized once from the nodes still to come (some may lack an id).
                std::size_t count = 0;
                for (std::uint32_t next = at; next < end; next = tree.nodes[next].end) {
                    ++count;
                }
                siblings->reserve(count);
            }
        }
        const SharedText& type = childType(child);
        PlistNode indexed = makeNode(child, parentId, level, isTopLevel, into);
        siblings->push_back(ChildRef{type, into.texts.share(indexed.id)});
        const std::size_t lists = into.parentToChildren.byParent.size();
        addNode(tree, at, std::move(indexed), into, withLookups);
        if (into.parentToChildren.byParent.size() != lists) {
            siblings = nullptr;
        }
    }
}

void SafariJoinAdapter::addNode(CacheTree& tree, std::uint32_t at, PlistNode node, PlistIndex& into,
                                bool withLookups) const {
    const CacheTreeNode& fields = tree.nodes[at];
    // The texts' bytes never move, so the sets and maps can view them.
    const std::string_view id = node.id.view();
    const bool bookmark = !node.url.empty();
    const std::optional<SharedText> childParent =
        fields.hasChildren ? std::optional<SharedText>(into.texts.share(node.id)) : std::nullopt;
    const std::int64_t level = node.level;
    if (withLookups) {
        if (!bookmark) {
            into.folderById.insert_or_assign(id, node);
        }
        into.nodeById.insert_or_assign(id, std::pair<PlistNode, bool>(node, bookmark));
    }
    if (bookmark) {
        if (withLookups) {
            into.bookmarkUuidSet.insert(id);
        }
        into.bookmarkNodes.push_back(std::move(node));
    } else {
        into.folderUuidSet.insert(id);
        into.folderNodes.push_back(std::move(node));
    }
    if (fields.hasChildren) {
        indexChildren(tree, fields.childrenBegin, fields.childrenEnd, childParent, level + 1, false, into,
                      withLookups);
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
        } else {
            classifyUnmatched(id, *object, partition);
        }
    }
    sortByName(partition.cloud);
    sortByName(partition.trashed);
    return partition;
}

void SafariJoinAdapter::classifyUnmatched(std::string_view id, const json::object& entry,
                                          MetadataPartition& into) {
    if (nonEmptyText(entry, "cloudSourceDeviceId")) {
        into.cloud.push_back({id, &entry});
    } else if (nonEmptyText(entry, "url") && isText(text(entry, "status").value_or(""), kStatusTrashed)) {
        into.trashed.push_back({id, &entry});
    }
}

// The partition of the bookmark entries, found from the tree's side: every
// tree bookmark looks its id up among the entries, which are far fewer than
// the nodes, instead of every entry among a set of all the nodes' ids. The
// lookups give each node its entry as well.
SafariJoinAdapter::BookmarkMatch SafariJoinAdapter::matchBookmarks(const MetadataMap& metadata,
                                                                   const PlistIndex& index) const {
    constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    // One slot per id; canonically equal ids share it, the last entry holding it.
    TextViewMap<std::size_t> slots;
    slots.reserve(metadata.size());
    std::vector<const json::object*> slotEntry;
    std::vector<char> slotMatched;
    std::vector<std::size_t> entrySlot;
    entrySlot.reserve(metadata.size());
    for (const auto& entry : metadata) {
        const json::object* object = jsonObject(&entry.value());
        if (object == nullptr) {
            entrySlot.push_back(kNoSlot);
            continue;
        }
        auto [found, added] = slots.try_emplace(std::string_view(entry.key()), slotEntry.size());
        if (added) {
            slotEntry.push_back(object);
            slotMatched.push_back(0);
        } else {
            slotEntry[found->second] = object;
        }
        entrySlot.push_back(found->second);
    }

    BookmarkMatch match;
    match.nodeEntries.assign(index.bookmarkNodes.size(), nullptr);
    if (!slots.empty()) {
        for (std::size_t i = 0; i < index.bookmarkNodes.size(); ++i) {
            if (auto found = slots.find(index.bookmarkNodes[i].id.view()); found != slots.end()) {
                slotMatched[found->second] = 1;
                match.nodeEntries[i] = slotEntry[found->second];
            }
        }
    }
    std::size_t position = 0;
    for (const auto& entry : metadata) {
        const std::size_t slot = entrySlot[position++];
        if (slot == kNoSlot) {
            continue;
        }
        const json::object& object = entry.value().get_object();
        if (slotMatched[slot]) {
            match.partition.matched.insert_or_assign(std::string_view(entry.key()), &object);
        } else {
            classifyUnmatched(entry.key(), object, match.partition);
        }
    }
    sortByName(match.partition.cloud);
    sortByName(match.partition.trashed);
    return match;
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

namespace {

// The match key's bytes: a part of `url` when lowering changes nothing there,
// else a part of `lowered`, which then holds the lowered address.
std::string_view urlKeyBytes(std::string_view url, std::string& lowered) {
    if (url.empty()) {
        return {};
    }
    if (!isAscii(url)) {
        icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(url.data(), static_cast<int32_t>(url.size())));
        text.toLower(icu::Locale::getRoot());
        text.toUTF8String(lowered);
        url = lowered;
    }
    // Lowering ASCII changes no length and neither "://" nor the dot, so the
    // key's range can be found first and lowered once, if at all.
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
    if (std::none_of(url.begin(), url.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return url;
    }
    std::string key(url.size(), '\0');
    std::transform(url.begin(), url.end(), key.begin(), lower);
    lowered = std::move(key);
    return lowered;
}

}  // namespace

std::string SafariJoinAdapter::urlKey(std::string_view url) {
    std::string lowered;
    return std::string(urlKeyBytes(url, lowered));
}

SharedText SafariJoinAdapter::urlKey(const SharedText& url, SharedTextArena& texts) {
    std::string lowered;
    const std::string_view key = urlKeyBytes(url.view(), lowered);
    return lowered.empty() ? texts.share(url, key) : texts.make(key);
}

// --- Bookmarks ---

std::vector<JoinedBookmark> SafariJoinAdapter::getAllBookmarks() const {
    const auto cache = cacheDocument();
    const PlistIndex& index = cache->index;
    const auto metadata = bookmarkMetadataFile();
    const auto match = bookmarkMatch(metadata, cache);
    const MetadataPartition& partition = match->partition;
    SharedTextArena texts;

    std::vector<JoinedBookmark> bookmarks;
    bookmarks.reserve(index.bookmarkNodes.size() + partition.cloud.size() + partition.trashed.size());
    const HugePagesWhileFilling hugePages(bookmarks.data(), bookmarks.capacity() * sizeof(JoinedBookmark));
    for (std::size_t i = 0; i < index.bookmarkNodes.size(); ++i) {
        const PlistNode& node = index.bookmarkNodes[i];
        const json::object* entry = match->nodeEntries[i];
        appendMade(bookmarks, [&] {
            return treeBookmark(node, node.parentId ? &*node.parentId : &syncRootId_, entry, texts);
        });
    }
    for (const auto& [id, entry] : partition.cloud) {
        if (nonEmptyText(*entry, "url")) {
            bookmarks.push_back(cloudBookmark(id, *entry, texts));
        }
    }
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
    const std::optional<SharedText> parent =
        parentId ? std::optional<SharedText>(texts.make(*parentId)) : std::nullopt;
    return treeBookmark(indexed, parent ? &*parent : nullptr, metadata, texts);
}

JoinedBookmark SafariJoinAdapter::treeBookmark(const PlistNode& node, const SharedText* parentId,
                                               const json::object* metadata, SharedTextArena& texts) const {
    const json::object& entry = metadata != nullptr ? *metadata : emptyObject();
    JoinedBookmark bookmark =
        bookmarkFromEntry(texts.share(node.id), texts.share(node.title), texts.share(node.url), entry, texts);
    if (parentId != nullptr) {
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
    return cloudReference(texts, kChildTypeBookmark, id, metadata, true);
}

ReferenceMap SafariJoinAdapter::cloudFolderExternalRefs(std::string_view id, const json::object& metadata) {
    SharedTextArena texts(1024);
    return cloudReference(texts, kChildTypeFolder, id, metadata, false);
}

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
    for (const auto& entry : metadata) {
        if (textEquals(entry.key(), syncRoot)) {
            rootEntry = &entry.value().get_object();
            break;
        }
    }
    const MetadataPartition partition = this->partition(metadata, index.folderUuidSet, syncRoot);

    std::vector<JoinedFolder> folders;
    folders.reserve(index.folderNodes.size() + partition.cloud.size() + 3);
    const HugePagesWhileFilling hugePages(folders.data(), folders.capacity() * sizeof(JoinedFolder));
    for (const PlistNode& node : index.folderNodes) {
        const json::object* entry = nullptr;
        if (auto found = partition.matched.find(node.id.view()); found != partition.matched.end()) {
            entry = found->second;
        }
        appendMade(folders, [&] {
            return treeFolder(node, node.parentId ? &*node.parentId : &syncRootId_, entry,
                              node.parentId ? node.level + 1 : 1,
                              childRefs(index.parentToChildren.find(node.id.view()), texts), node.isTopLevel,
                              texts);
        });
    }

    const std::int64_t now = clock_.nowMilliseconds();
    folders.push_back(
        makeSyncRoot(rootEntry, childRefs(index.parentToChildren.find(std::nullopt), texts), now, texts));

    // Children of cloud folders that stored none, derived from the parents
    // their cloud children name; the bookmark metadata is read only if needed.
    ChildIdsByParent cloudFoldersByParent;
    bool folderChildrenIndexed = false;
    std::shared_ptr<const MetadataFile> bookmarkMetadata;
    std::shared_ptr<const BookmarkMatch> bookmarkEntries;
    ChildIdsByParent cloudBookmarksByParent;
    for (const auto& [id, entry] : partition.cloud) {
        JoinedFolder folder = cloudFolder(id, *entry, texts);
        if (folder.children.empty()) {
            if (!folderChildrenIndexed) {
                for (const auto& [childId, child] : partition.cloud) {
                    if (auto parent = text(*child, "parentFolderId")) {
                        cloudFoldersByParent[*parent].push_back(texts.make(childId));
                    }
                }
                folderChildrenIndexed = true;
            }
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
    root.isSyncRoot = true;
    root.isCloudSyncRoot = false;
    root.cloudSourceDeviceId = std::nullopt;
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
    auto copy = [&](const ChildRef& child) {
        return ChildRef{texts.share(child.type), texts.share(child.id)};
    };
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
        if (!bookmark.isCloudOrigin || bookmark.url.empty() || trashed) {
            continue;
        }
        if (!bookmark.folders.empty() && !bookmark.folders.front().empty()) {
            cloudChildBookmarks[bookmark.folders.front().view()].push_back(bookmark.id);
        } else {
            defaultList.push_back(bookmark.id);
        }
    }
    auto isTrashedBookmark = [&](std::string_view id) {
        return !trashedIds.empty() && trashedIds.contains(id);
    };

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
            list.reserve(folder.children.size());
            for (const auto& child : folder.children) {
                if (!(isText(child.type, kChildTypeBookmark) && isTrashedBookmark(child.id))) {
                    list.push_back(copy(child));
                }
            }
            appendIds(list, cloudChildFolders, folder.id, kChildTypeFolder);
            appendIds(list, cloudChildBookmarks, folder.id, kChildTypeBookmark);
        }
        result.insert_or_assign(texts.share(folder.id), std::move(list));
    }
    return result;
}

std::vector<ChildRef> SafariJoinAdapter::orderChildren(const JoinedFolder& folder,
                                                       const ChildIdsByParent& childFolderIds,
                                                       const ChildIdsByParent& childBookmarkIds) {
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
