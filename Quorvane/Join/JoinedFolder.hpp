#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Join/ChildRef.hpp"
#include "Join/JoinedBookmark.hpp"

namespace quorvane {

// One folder as the popover shows it: a folder of the cached Safari tree, the
// synthetic root of the local tree, a folder that exists only in the metadata,
// or one of the fixed folders "default" and "trash". Every field is given when
// the record is made and stays as made.
struct JoinedFolder {
    SharedText id;
    SharedText name;
    SharedText plistRawTitle;
    bool isCoreFolder;
    std::optional<SharedText> parentId;
    std::vector<ChildRef> children;
    SharedTextList childIds;
    SharedText color;
    SharedText description;
    bool starred;
    std::optional<std::int64_t> starredOrder;
    std::optional<SharedText> icon;
    SharedText sortOrder;
    bool isSyncRoot;
    bool isCloudSyncRoot;
    std::optional<SharedText> cloudSourceDeviceId;
    std::int64_t dateCreated;
    std::int64_t dateModified;
    std::int64_t level;
    std::int64_t itemCount;
    ReferenceMap externalRefs;
    OpenObject perSourceSync;
    std::optional<SharedText> shareUrl;
    std::optional<SharedText> shareCollectionId;
    std::optional<std::int64_t> shareCreatedAt;
    bool shareIncludesAnnotations;
    std::optional<SharedText> aiSummary;
    SharedTextList aiTags;
    SharedText syncSourceId;
    SharedText syncSourceName;
    bool isCloudOrigin;

    // Identity, name, place, star and order, root flags and the number of
    // children; the children themselves, level, colour and dates take no part.
    friend bool operator==(const JoinedFolder& a, const JoinedFolder& b);
};

}  // namespace quorvane
