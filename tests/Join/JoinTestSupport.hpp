/*
 * Shared fixture and helpers for the join tests. JoinTest writes a ContainerFixture into a fresh
 * temporary directory and builds SafariJoinAdapter instances over it. makeFolder and makeBookmark
 * build records by hand, for tests that need no container. The other helpers turn join results
 * into plain string lists or single records, so they can be compared with literals. A test edits
 * the fixture's container first and then calls makeAdapter, which writes the container out at that
 * moment.
 */
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Join/SafariJoinAdapter.hpp"
#include "Platform/Clock.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/TempDir.hpp"
#include "fixture/ContainerFixture.hpp"

namespace quorvane::testing {

// The install id written into each container's identity; kLocalSource and kSyncRoot both end in
// this same text.
inline constexpr const char* kInstall = "inst";
inline constexpr const char* kLocalSource = "mac-safari-inst";
inline constexpr const char* kSyncRoot = "safari-sync-root-mac-safari-inst";
// The fixed wall time, in milliseconds, that the fixture's ManualClock is built with.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

// A container in a fresh directory, and adapters over it with a fixed clock, a
// fixed collation locale and the install id "inst".
class JoinTest : public ::testing::Test {
  protected:
    JoinTest() { container.identity(json::object{{"localInstallId", kInstall}}); }

    // Writes the container's current contents into the temp directory on every call, then builds
    // an adapter with the fixed clock and the en_US locale, so fixture edits must come before this
    // call.
    SafariJoinAdapter makeAdapter() {
        container.writeTo(dir.path());
        return SafariJoinAdapter(appGroup, SafariJoinAdapterOptions{&clock, "en_US", {}});
    }

    TempDir dir;
    // Declared after dir because members initialise in declaration order; placed before it,
    // appGroup would read the path of a TempDir not yet constructed.
    AppGroupManager appGroup{dir.path()};
    ManualClock clock{ManualClock::WallTime(std::chrono::milliseconds(kNow))};
    fixtures::ContainerFixture container;
};

// Records made by hand, every field at its plain default.
inline JoinedFolder makeFolder(std::string id, std::vector<ChildRef> children, bool cloud = false,
                               std::optional<std::string> parentId = std::nullopt) {
    // Counted before children is moved from, so itemCount matches the refs given: two ChildRefs
    // give an itemCount of 2.
    const auto count = static_cast<std::int64_t>(children.size());
    return JoinedFolder{.id = std::move(id),
                        .name = "",
                        .plistRawTitle = "",
                        .isCoreFolder = false,
                        .parentId = std::move(parentId),
                        .children = std::move(children),
                        .childIds = {},
                        .color = "#6c757d",
                        .description = "",
                        .starred = false,
                        .starredOrder = std::nullopt,
                        .icon = std::nullopt,
                        .sortOrder = "manual",
                        .isSyncRoot = false,
                        .isCloudSyncRoot = false,
                        .cloudSourceDeviceId = std::nullopt,
                        .dateCreated = 0,
                        .dateModified = 0,
                        .level = 0,
                        .itemCount = count,
                        .externalRefs = {},
                        .perSourceSync = {},
                        .shareUrl = std::nullopt,
                        .shareCollectionId = std::nullopt,
                        .shareCreatedAt = std::nullopt,
                        .shareIncludesAnnotations = false,
                        .aiSummary = std::nullopt,
                        .aiTags = {},
                        .syncSourceId = "",
                        .syncSourceName = "",
                        .isCloudOrigin = cloud};
}

inline JoinedBookmark makeBookmark(std::string id, FolderList folders, std::string status = "active",
                                   bool cloud = false, std::string url = "https://x/") {
    return JoinedBookmark{.id = std::move(id),
                          .name = "",
                          .url = std::move(url),
                          .urlKey = "",
                          .folders = std::move(folders),
                          .status = std::move(status),
                          .starred = false,
                          .tags = {},
                          .notes = "",
                          .description = "",
                          .contentHash = std::nullopt,
                          .dateAdded = 0,
                          .dateModified = 0,
                          .hasCustomIcon = false,
                          .dataUrl = std::nullopt,
                          .cloudSourceDeviceId = std::nullopt,
                          .syncSourceId = "",
                          .syncSourceName = "",
                          .perSourceSync = {},
                          .externalRefs = {},
                          .isCloudOrigin = cloud};
}

// Returns a reference to the first record whose id matches, valid only while records lives; with
// no match it throws std::runtime_error naming the id, which fails the calling test.
template <typename Record>
const Record& findById(const std::vector<Record>& records, std::string_view id) {
    for (const auto& record : records) {
        if (record.id == id) {
            return record;
        }
    }
    throw std::runtime_error("no record " + std::string(id));
}

// Ids in the records' order, duplicates kept.
template <typename Record>
std::vector<std::string> idsOf(const std::vector<Record>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) {
        ids.push_back(record.id.str());
    }
    return ids;
}

// A list of a record's texts as plain strings, to compare with a literal list.
template <typename List>
std::vector<std::string> texts(const List& list) {
    std::vector<std::string> result;
    for (const auto& text : list) {
        // Going through std::string_view lets any element convertible to it be copied out as a
        // std::string.
        result.push_back(std::string(std::string_view(text)));
    }
    return result;
}

// Renders each ref as type:id in order, so ChildRef{"bookmark","b1"} becomes "bookmark:b1".
inline std::vector<std::string> refsOf(const std::vector<ChildRef>& refs) {
    std::vector<std::string> texts;
    for (const auto& ref : refs) {
        texts.push_back(ref.type + ":" + ref.id);
    }
    return texts;
}

inline std::vector<std::string> childrenOf(const std::vector<ChildRef>& children) {
    return refsOf(children);
}

inline std::string referenceJson(const ReferenceMap& refs, const std::string& key) {
    return serializeJson(refs.at(key).toObject());
}

// Reads the id entry of each node's raw dictionary as a string, in node order.
inline std::vector<std::string> viewsOf(const std::vector<PlistNode>& nodes) {
    std::vector<std::string> ids;
    for (const auto& node : nodes) {
        ids.push_back(std::string(node.raw->at("id").as_string()));
    }
    return ids;
}

}  // namespace quorvane::testing
