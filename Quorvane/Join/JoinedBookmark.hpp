#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane {

// An object exactly as it came out of a JSON document, passed through unchanged.
using OpenObject = json::object;

// Where an item is known outside the metadata: one entry of a reference map.
// Kept as typed fields rather than as a JSON object: every joined record
// carries one, and the object form costs a dozen allocations a record.
struct ExternalRef {
    std::string type;
    std::string externalId;
    // The parent as stored: a text, null, or whatever the metadata held.
    json::value externalParentId;
    std::string lastKnownTitle;
    // Bookmarks only.
    std::optional<std::string> lastKnownUrl;

    // {"type", "externalId", "externalParentId", "lastKnownTitle"[, "lastKnownUrl"]}
    OpenObject toObject() const;

    friend bool operator==(const ExternalRef& a, const ExternalRef& b) = default;
};

// Source key ("mac-safari-" + install id, or "cloud-" + device id) -> reference.
using ReferenceMap = std::map<std::string, ExternalRef>;

// One bookmark as the popover shows it: a node of the cached Safari tree joined
// with its metadata, or a bookmark that exists only in the metadata. Every field
// is given when the record is made and stays as made.
struct JoinedBookmark {
    std::string id;
    std::string name;
    std::string url;
    std::string urlKey;
    std::vector<std::string> folders;
    std::string status;
    bool starred;
    std::vector<std::string> tags;
    std::string notes;
    std::string description;
    std::optional<std::string> contentHash;
    std::int64_t dateAdded;
    std::int64_t dateModified;
    bool hasCustomIcon;
    std::optional<std::string> dataUrl;
    std::optional<std::string> cloudSourceDeviceId;
    std::string syncSourceId;
    std::string syncSourceName;
    OpenObject perSourceSync;
    ReferenceMap externalRefs;
    bool isCloudOrigin;

    // What a row shows and how it behaves: id, name, url, status, star and cloud
    // origin. Tags, notes, dates and references do not make two bookmarks differ.
    friend bool operator==(const JoinedBookmark& a, const JoinedBookmark& b);
};

}  // namespace quorvane
