#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Join/ChildRef.hpp"
#include "Join/JoinedBookmark.hpp"

namespace quorvane {

// One folder as the popover shows it: a folder of the cached Safari tree, the
// synthetic root of the local tree, a folder that exists only in the metadata,
// or one of the fixed folders "default" and "trash". Every field is given when
// the record is made and stays as made.
struct JoinedFolder {
    std::string id;
    std::string name;
    std::string plistRawTitle;
    bool isCoreFolder;
    std::optional<std::string> parentId;
    std::vector<ChildRef> children;
    std::vector<std::string> childIds;
    std::string color;
    std::string description;
    bool starred;
    std::optional<std::int64_t> starredOrder;
    std::optional<std::string> icon;
    std::string sortOrder;
    bool isSyncRoot;
    bool isCloudSyncRoot;
    std::optional<std::string> cloudSourceDeviceId;
    std::int64_t dateCreated;
    std::int64_t dateModified;
    std::int64_t level;
    std::int64_t itemCount;
    ReferenceMap externalRefs;
    OpenObject perSourceSync;
    std::optional<std::string> shareUrl;
    std::optional<std::string> shareCollectionId;
    std::optional<std::int64_t> shareCreatedAt;
    bool shareIncludesAnnotations;
    std::optional<std::string> aiSummary;
    std::vector<std::string> aiTags;
    std::string syncSourceId;
    std::string syncSourceName;
    bool isCloudOrigin;

    // Identity, name, place, star and order, root flags and the number of
    // children; the children themselves, level, colour and dates take no part.
    friend bool operator==(const JoinedFolder& a, const JoinedFolder& b);
};

}  // namespace quorvane
