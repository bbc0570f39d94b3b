/*
 * Implements the joined records' equality, the JSON forms of references and popover navigation
 * ids, the memory report and the hashes. Equality compares texts through `textEquals`, so the
 * hashes use `TextKeyHash` to stay consistent with it. The `fromJson` readers go through
 * `requireObject` and `requireString`, which throw `JsonDecodingError` with a kind, a coding path
 * and a message. `ReferenceMap` keeps its entries sorted by key: inserts go to the `lower_bound`
 * position, while `find` scans linearly. `countHeldBytes` walks each record's texts, lists and
 * stored JSON into a `HeldBytes`.
 */
#include "Join/JoinedRecords.hpp"

#include <algorithm>
#include <stdexcept>

#include "Join/TextKey.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

namespace {

// Two empty optionals are equal; one empty and one present differ; two present values compare with
// `textEquals`.
template <typename Text>
bool optionalTextEquals(const std::optional<Text>& a, const std::optional<Text>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || textEquals(*a, *b);
}

// Gives the phrase used in error messages: integers, unsigned integers and doubles all read as "a
// number".
std::string jsonTypeName(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "a number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "a dictionary";
    }
    // Reached only for a kind the switch does not list.
    return "a value";
}

// Returns a copy so the caller's path is left unchanged; errors use it to point at the offending
// key.
std::vector<std::string> appended(const std::vector<std::string>& path, const std::string& key) {
    std::vector<std::string> result = path;
    result.push_back(key);
    return result;
}

// The object that a keyed form needs, or the reader's wrong-type error.
const json::object& requireObject(const json::value& value, const std::vector<std::string>& path) {
    if (value.is_object()) {
        return value.get_object();
    }
    // Null is reported as a missing value, and every other kind as a type mismatch.
    if (value.is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, "Dictionary", path,
                                "Expected a dictionary but found null instead.");
    }
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "Dictionary", path,
                            "Expected to decode a dictionary but found " + jsonTypeName(value) + " instead.");
}

std::string requireString(const json::object& object, const std::string& key,
                          const std::vector<std::string>& path) {
    const json::value* value = object.if_contains(key);
    // A missing key keeps the parent path and names the key, while a null or mistyped value
    // extends the path by the key.
    if (value == nullptr) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, key, path,
                                "No value associated with key \"" + key + "\".");
    }
    if (value->is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, "String", appended(path, key),
                                "Expected String value but found null instead.");
    }
    if (!value->is_string()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "String", appended(path, key),
                                "Expected to decode String but found " + jsonTypeName(*value) + " instead.");
    }
    return std::string(value->get_string());
}

}  // namespace

// Inverse of `toJson`: null and text become those alternatives, and anything else, such as a
// number or an object, is stored whole.
ReferenceParent ReferenceParent::fromJson(const json::value& value) {
    if (value.is_null()) {
        return ReferenceParent();
    }
    if (value.is_string()) {
        return ReferenceParent(SharedText(std::string_view(value.get_string())));
    }
    ReferenceParent parent;
    // The value is copied with a default storage pointer rather than sharing the source value's
    // storage.
    parent.value_ = json::value(value, json::storage_ptr());
    return parent;
}

// Null yields JSON null, so a reference read by `fromJson` writes back the same kind of value.
json::value ReferenceParent::toJson() const {
    if (const SharedText* id = text()) {
        return json::string(id->view());
    }
    if (const json::value* stored = std::get_if<json::value>(&value_)) {
        return *stored;
    }
    return nullptr;
}

OpenObject ExternalRef::toObject() const {
    OpenObject object{{"type", type.view()},
                      {"externalId", externalId.view()},
                      {"externalParentId", externalParentId.toJson()},
                      {"lastKnownTitle", lastKnownTitle.view()}};
    // The key is written only when the URL is present, so folder references carry four keys.
    if (lastKnownUrl) {
        object["lastKnownUrl"] = lastKnownUrl->view();
    }
    return object;
}

const ExternalRef* ReferenceMap::find(std::string_view key) const {
    // A linear scan is enough because entries stay few; it does not rely on the sort order.
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

const ExternalRef& ReferenceMap::at(std::string_view key) const {
    if (const ExternalRef* reference = find(key)) {
        return *reference;
    }
    throw std::out_of_range("no reference for the key");
}

bool ReferenceMap::emplace(SharedText key, ExternalRef reference) {
    // The sort order is kept here: for entries "cloud-a" and "mac-safari-x", the key "cloud-b" is
    // inserted between them.
    auto place =
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const value_type& entry, const SharedText& k) { return entry.first < k; });
    if (place != entries_.end() && place->first == key) {
        // On a duplicate key the existing entry is kept and the passed reference is discarded.
        return false;
    }
    entries_.emplace(place, std::move(key), std::move(reference));
    return true;
}

ExternalRef& ReferenceMap::operator[](std::string_view key) {
    auto place =
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const value_type& entry, std::string_view k) { return entry.first < k; });
    // As with a vector, inserting can move entries, so references returned earlier may no longer
    // be valid.
    if (place == entries_.end() || place->first != key) {
        place = entries_.emplace(place, SharedText(key), ExternalRef{});
    }
    return place->second;
}

bool operator==(const ChildRef& a, const ChildRef& b) {
    // A child matches on both its type and its id.
    return textEquals(a.type, b.type) && textEquals(a.id, b.id);
}

bool operator==(const JoinedBookmark& a, const JoinedBookmark& b) {
    // The booleans are checked first, so rows that differ there skip the text comparisons.
    return a.starred == b.starred && a.isCloudOrigin == b.isCloudOrigin && textEquals(a.id, b.id) &&
           textEquals(a.name, b.name) && textEquals(a.url, b.url) && textEquals(a.status, b.status);
}

bool operator==(const JoinedFolder& a, const JoinedFolder& b) {
    // `parentId` and `starredOrder` are optionals, so an absent value never equals a present one.
    return a.starred == b.starred && a.starredOrder == b.starredOrder && a.isSyncRoot == b.isSyncRoot &&
           a.isCloudSyncRoot == b.isCloudSyncRoot && a.itemCount == b.itemCount && textEquals(a.id, b.id) &&
           textEquals(a.name, b.name) && optionalTextEquals(a.parentId, b.parentId);
}

const SharedText& JoinedItem::id() const {
    // Both alternatives have an `id` field; the result refers into the held record and lives only
    // as long as it.
    return std::visit([](const auto& record) -> const SharedText& { return record.id; }, value);
}

bool operator==(const RootFolder& a, const RootFolder& b) {
    // Unlike `JoinedFolder`, a root summary also compares its colour and its cloud device id.
    return a.starred == b.starred && a.itemCount == b.itemCount && a.isSyncRoot == b.isSyncRoot &&
           a.isCloudSyncRoot == b.isCloudSyncRoot && textEquals(a.id, b.id) && textEquals(a.name, b.name) &&
           textEquals(a.color, b.color) && optionalTextEquals(a.cloudSourceDeviceId, b.cloudSourceDeviceId);
}

bool operator==(const FolderDestination& a, const FolderDestination& b) {
    return textEquals(a.id, b.id);
}

json::value FolderDestination::toJson() const {
    return json::object{{"id", id}};
}

FolderDestination FolderDestination::fromJson(const json::value& value,
                                              const std::vector<std::string>& codingPath) {
    // A non-object fails in `requireObject`; a missing or non-string "id" fails in
    // `requireString`, with the key named or the path extended to it.
    return FolderDestination{requireString(requireObject(value, codingPath), "id", codingPath)};
}

bool operator==(const OriginId& a, const OriginId& b) {
    return optionalTextEquals(a.starredId_, b.starredId_);
}

// Writes the shape that `fromJson` reads back, so the two round-trip.
json::value OriginId::toJson() const {
    if (!starredId_) {
        return json::object{{"home", json::object{}}};
    }
    return json::object{{"starred", json::object{{"_0", *starredId_}}}};
}

OriginId OriginId::fromJson(const json::value& value, const std::vector<std::string>& codingPath) {
    const json::object& object = requireObject(value, codingPath);
    const json::value* home = object.if_contains("home");
    const json::value* starred = object.if_contains("starred");
    // Rejects both keys present and neither present alike, with the same type-mismatch error.
    if ((home != nullptr) == (starred != nullptr)) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "OriginId", codingPath,
                                kOriginIdKeyCountError);
    }
    if (home != nullptr) {
        // The value under "home" must still be an object, though its contents are ignored; for
        // example, {"home": 1} throws a type mismatch at the path ending in "home".
        requireObject(*home, appended(codingPath, "home"));
        return OriginId::home();
    }
    const auto starredPath = appended(codingPath, "starred");
    // The value under "starred" must be an object with a string under "_0".
    return OriginId::starred(requireString(requireObject(*starred, starredPath), "_0", starredPath));
}

// --- The memory report ---

namespace {

void countTexts(HeldBytes& into, std::initializer_list<const SharedText*> texts) {
    for (const SharedText* text : texts) {
        countHeldBytes(*text, into);
    }
}

void countOptional(const std::optional<SharedText>& text, HeldBytes& into) {
    if (text) {
        countHeldBytes(*text, into);
    }
}

// `inline_` is how many elements fit inside the record: 1 for `FolderList`, 0 for plain vectors.
// For example, tags with capacity 3 count 3 * sizeof(SharedText), while a folder list holding one
// id counts nothing.
template <typename List>
void countTextList(const List& texts, HeldBytes& into, std::size_t inline_) {
    if (texts.capacity() > inline_) {
        into.allocation(texts.capacity() * sizeof(SharedText));
    }
    for (const SharedText& text : texts) {
        countHeldBytes(text, into);
    }
}

void countReferences(const ReferenceMap& references, HeldBytes& into) {
    // Only a map with more than one entry is counted as holding a separate buffer; a single entry
    // counts no buffer.
    if (references.size() > 1) {
        into.allocation(references.size() * sizeof(ReferenceMap::value_type));
    }
    for (const auto& [key, reference] : references) {
        countTexts(into, {&key, &reference.type, &reference.externalId, &reference.lastKnownTitle});
        countOptional(reference.lastKnownUrl, into);
        // A null parent adds nothing; a text parent counts its block, and a stored value counts as
        // JSON.
        if (const SharedText* parent = reference.externalParentId.text()) {
            countHeldBytes(*parent, into);
        } else if (const json::value* stored = reference.externalParentId.storedValue()) {
            into.json(*stored);
        }
    }
}

}  // namespace

void countHeldBytes(const SharedText& text, HeldBytes& into) {
    into.sharedAllocation(text.block());
}

void countHeldBytes(const ChildRef& child, HeldBytes& into) {
    countHeldBytes(child.type, into);
    countHeldBytes(child.id, into);
}

void countHeldBytes(const JoinedBookmark& bookmark, HeldBytes& into) {
    countTexts(into,
               {&bookmark.id, &bookmark.name, &bookmark.url, &bookmark.urlKey, &bookmark.status,
                &bookmark.notes, &bookmark.description, &bookmark.syncSourceId, &bookmark.syncSourceName});
    countOptional(bookmark.contentHash, into);
    countOptional(bookmark.dataUrl, into);
    countOptional(bookmark.cloudSourceDeviceId, into);
    countTextList(bookmark.folders, into, 1);
    countTextList(bookmark.tags, into, 0);
    // The pass-through object is counted as stored JSON, separately from the typed fields.
    into.json(bookmark.perSourceSync);
    countReferences(bookmark.externalRefs, into);
}

void countHeldBytes(const JoinedFolder& folder, HeldBytes& into) {
    countTexts(into, {&folder.id, &folder.name, &folder.plistRawTitle, &folder.color, &folder.description,
                      &folder.sortOrder, &folder.syncSourceId, &folder.syncSourceName});
    for (const auto* text : {&folder.parentId, &folder.icon, &folder.cloudSourceDeviceId, &folder.shareUrl,
                             &folder.shareCollectionId, &folder.aiSummary}) {
        countOptional(*text, into);
    }
    // Counts the children vector's buffer first, then the texts each child refers to.
    into.vector(folder.children);
    for (const ChildRef& child : folder.children) {
        countHeldBytes(child, into);
    }
    countTextList(folder.childIds, into, 0);
    countTextList(folder.aiTags, into, 0);
    into.json(folder.perSourceSync);
    countReferences(folder.externalRefs, into);
}

}  // namespace quorvane

std::size_t std::hash<quorvane::FolderDestination>::operator()(
    const quorvane::FolderDestination& destination) const {
    // Hashes only the id, which is all that equality compares.
    return quorvane::TextKeyHash{}(destination.id);
}

std::size_t std::hash<quorvane::OriginId>::operator()(const quorvane::OriginId& origin) const {
    const auto& id = origin.starredFolderId();
    if (!id) {
        // Every home origin hashes alike, since equality treats all home origins as equal.
        return std::hash<int>{}(0);
    }
    // A starred origin starts from a different seed than home and mixes the id's `TextKeyHash`
    // into it.
    std::size_t seed = std::hash<int>{}(1);
    return seed ^ (quorvane::TextKeyHash{}(*id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
