/*
 * Resolves the local install id, reads the cache and metadata files, and reports the memory they
 * hold. Parsed files are kept as shared documents guarded by documentsMutex_. Each read passes the
 * kept bytes along so that an unchanged file reuses its document, and a changed file is parsed
 * only after the old document has been dropped. The bookmark match is cached per metadata file,
 * together with a weak pointer to the cache document it was matched against. ParentToChildren
 * keeps children without a parent in a separate list from those keyed by parent id.
 */
#include "Join/SafariJoinAdapterStages.hpp"

namespace quorvane {

using namespace join_stages;

// --- ParentToChildren ---

const std::vector<ChildRef>* ParentToChildren::find(std::optional<std::string_view> parentId) const {
    // An empty top-level list is reported as nullptr, just like an unknown parent id.
    if (!parentId) {
        return topLevel.empty() ? nullptr : &topLevel;
    }
    auto found = byParent.find(*parentId);
    return found == byParent.end() ? nullptr : &found->second;
}

// Creates an empty list on first use of a parent id.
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

// Tries, in order, the settings file's localInstallId, the identity file's, then lookup, and
// finally kUnknownInstall. Empty ids are skipped at each step, and without a container neither
// file is read.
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

std::shared_ptr<const SafariJoinAdapter::BookmarkMatch> SafariJoinAdapter::bookmarkMatch(
    const std::shared_ptr<const MetadataFile>& metadata,
    const std::shared_ptr<const CacheDocument>& cache) const {
    // The match is rebuilt when there is none or when the cache it was made from has been replaced
    // or freed. The weak pointer does not keep an old cache alive.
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
    // Text that is not a JSON object counts as a missing cache; an object without a usable "tree"
    // counts as malformed.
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
    // No container and no file data both count as plistCacheMissing.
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
    // Copies the pointer under the lock, so the caller keeps a document that another thread may
    // replace meanwhile.
    std::lock_guard lock(documentsMutex_);
    return kept;
}

// A file read again: with the bytes of the document kept from it, an unchanged
// file is compared as it is read instead of copied.
template <typename Document>
std::optional<std::string> SafariJoinAdapter::readKeptFile(std::string_view name, bool countEmpty,
                                                           const Document* kept, bool& unchanged) const {
    // Reset first, so a fresh read never reports unchanged.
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
    // The file is read outside the lock, and the decision about what to keep is made under it.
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
    // Published while the lock is still held, so no reader sees an empty cache_ between the reset
    // and this line.
    cache_ = document;
    return document;
}

void SafariJoinAdapter::logSkippedNodes(std::size_t count) const {
    // One line per skipped node, so that reuse logs exactly what indexing again would.
    for (std::size_t i = 0; i < count; ++i) {
        logger_.error("Skipping plist node without id");
    }
}

void SafariJoinAdapter::releaseKeptFiles() {
    std::lock_guard lock(documentsMutex_);
    // Moved-from pointers are left null, so the next read parses the files from disk again.
    if (cache_ || bookmarkMetadata_ || folderMetadata_) {
        releaseInBackground(
            std::make_tuple(std::move(cache_), std::move(bookmarkMetadata_), std::move(folderMetadata_)));
    }
}

// Text that is not JSON, or not an object, gives an empty document. When every value is an object,
// the parsed map is moved in whole. Otherwise a new map in the same arena keeps only the object
// entries, so {"a":{},"b":3} keeps only "a".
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
    // One shared empty file returned for every absent file, so callers never get null.
    static const auto none = std::make_shared<const MetadataFile>();
    std::shared_ptr<const MetadataFile> last = snapshot(kept);
    bool unchanged = false;
    auto data = readKeptFile(fileName, false, last.get(), unchanged);
    std::lock_guard lock(documentsMutex_);
    // An absent file also drops the kept document.
    if (!data) {
        kept.reset();
        return none;
    }
    // Unchanged and still kept: reuse it. Unchanged but replaced by another call: parse the kept
    // bytes again.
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
    // Counts both node vectors and the strings held by each node.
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
    // Each child list's own buffer is added separately from the table.
    for (const auto& [parent, children] : parentToChildren.byParent) {
        into.vector(children);
    }
}

void SafariJoinAdapter::countKeptBytes(HeldBytes& into) const {
    // Locks documentsMutex_ first and then each file's matchMutex.
    std::lock_guard lock(documentsMutex_);
    if (cache_) {
        into.string(cache_->data);
        cache_->index.countHeldBytes(into);
    }
    for (const auto* file : {&bookmarkMetadata_, &folderMetadata_}) {
        if (*file) {
            into.string((*file)->data);
            into.json((*file)->document.value);
            // The match can be replaced by bookmarkMatch at any time, so it is read under its own
            // lock.
            std::lock_guard matchLock((*file)->matchMutex);
            // firstVisit lets a match object that is reached more than once be counted only once.
            if (const auto& match = (*file)->match; match && into.firstVisit(match.get())) {
                into.vector(match->nodeEntries);
                into.flatTable(match->partition.matched);
                into.vector(match->partition.cloud);
                into.vector(match->partition.trashed);
            }
        }
    }
}

}  // namespace quorvane
