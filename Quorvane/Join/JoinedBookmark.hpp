#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "Join/SharedText.hpp"
#include "Platform/Json.hpp"

namespace quorvane {

// An object exactly as it came out of a JSON document, passed through unchanged.
using OpenObject = json::object;

// Texts of a record that form a list (tags, child ids).
using SharedTextList = std::vector<SharedText>;
// A bookmark's folder: one id or none, kept inside the record.
using FolderList = boost::container::small_vector<SharedText, 1>;

// The parent that a reference names: null, a text, or, passed through from
// stored metadata, any other JSON value exactly as it was stored.
class ReferenceParent {
  public:
    ReferenceParent() = default;
    ReferenceParent(std::nullptr_t) {}
    ReferenceParent(SharedText id) : value_(std::move(id)) {}
    ReferenceParent(const char* id) : value_(SharedText(id)) {}
    // A text or null becomes that; any other value is kept as it is.
    static ReferenceParent fromJson(const json::value& value);

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    // The value as stored when it is neither a text nor null.
    const json::value* storedValue() const { return std::get_if<json::value>(&value_); }
    // The parent's id when it is a text.
    const SharedText* text() const { return std::get_if<SharedText>(&value_); }
    json::value toJson() const;

    friend bool operator==(const ReferenceParent& a, const ReferenceParent& b) = default;

  private:
    std::variant<std::monostate, SharedText, json::value> value_;
};

// Where an item is known outside the metadata: one entry of a reference map.
// Kept as typed fields rather than as a JSON object: every joined record
// carries one, and the object form costs a dozen allocations a record.
struct ExternalRef {
    SharedText type;
    SharedText externalId;
    ReferenceParent externalParentId;
    SharedText lastKnownTitle;
    // Bookmarks only.
    std::optional<SharedText> lastKnownUrl;

    // {"type", "externalId", "externalParentId", "lastKnownTitle"[, "lastKnownUrl"]}
    OpenObject toObject() const;

    friend bool operator==(const ExternalRef& a, const ExternalRef& b) = default;
};

// Source key ("mac-safari-" + install id, or "cloud-" + device id) -> reference.
// A record holds one reference or none, so the map is a short list in key
// order, kept inside the record instead of in nodes of its own.
class ReferenceMap {
  public:
    using value_type = std::pair<SharedText, ExternalRef>;
    using const_iterator = boost::container::small_vector<value_type, 1>::const_iterator;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Nothing when the key is not there.
    const ExternalRef* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Throws std::out_of_range when the key is not there.
    const ExternalRef& at(std::string_view key) const;
    // Adds the entry unless the key is there already; true when it was added.
    bool emplace(SharedText key, ExternalRef reference);
    // The reference under the key, added empty when missing.
    ExternalRef& operator[](std::string_view key);

    friend bool operator==(const ReferenceMap& a, const ReferenceMap& b) = default;

  private:
    boost::container::small_vector<value_type, 1> entries_;
};

// One bookmark as the popover shows it: a node of the cached Safari tree joined
// with its metadata, or a bookmark that exists only in the metadata. Every field
// is given when the record is made and stays as made.
struct JoinedBookmark {
    SharedText id;
    SharedText name;
    SharedText url;
    SharedText urlKey;
    FolderList folders;
    SharedText status;
    bool starred;
    SharedTextList tags;
    SharedText notes;
    SharedText description;
    std::optional<SharedText> contentHash;
    std::int64_t dateAdded;
    std::int64_t dateModified;
    bool hasCustomIcon;
    std::optional<SharedText> dataUrl;
    std::optional<SharedText> cloudSourceDeviceId;
    SharedText syncSourceId;
    SharedText syncSourceName;
    OpenObject perSourceSync;
    ReferenceMap externalRefs;
    bool isCloudOrigin;

    // What a row shows and how it behaves: id, name, url, status, star and cloud
    // origin. Tags, notes, dates and references do not make two bookmarks differ.
    friend bool operator==(const JoinedBookmark& a, const JoinedBookmark& b);
};

}  // namespace quorvane
