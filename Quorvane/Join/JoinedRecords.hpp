#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Join/ChildRef.hpp"
#include "Join/JoinedBookmark.hpp"
#include "Join/JoinedFolder.hpp"
#include "Join/JsonDecodingError.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/Json.hpp"

namespace quorvane {

// One row of a list that mixes bookmarks and folders. Two rows are equal when
// they hold the same kind of record and the records are equal; a bookmark
// never equals a folder, whatever their ids.
struct JoinedItem {
    std::variant<JoinedBookmark, JoinedFolder> value;

    bool isBookmark() const { return std::holds_alternative<JoinedBookmark>(value); }
    const JoinedBookmark* bookmark() const { return std::get_if<JoinedBookmark>(&value); }
    const JoinedFolder* folder() const { return std::get_if<JoinedFolder>(&value); }
    const SharedText& id() const;

    friend bool operator==(const JoinedItem& a, const JoinedItem& b) = default;
};

// The summary of a root folder (the local sync root, or another device's root).
struct RootFolder {
    SharedText id;
    SharedText name;
    SharedText color;
    bool starred;
    std::int64_t itemCount;
    bool isSyncRoot;
    bool isCloudSyncRoot;
    std::optional<SharedText> cloudSourceDeviceId;

    friend bool operator==(const RootFolder& a, const RootFolder& b);
};

// One step of the popover's drill-down path; kept as {"id": folder id}.
struct FolderDestination {
    std::string id;

    json::value toJson() const;
    // Needs the key "id" holding a string; other keys are ignored.
    static FolderDestination fromJson(const json::value& value,
                                      const std::vector<std::string>& codingPath = {});

    friend bool operator==(const FolderDestination& a, const FolderDestination& b);
};

// The origin the popover shows: home, or a starred folder. Kept as
// {"home": {}} or {"starred": {"_0": folder id}}.
class OriginId {
  public:
    static OriginId home() { return OriginId(std::nullopt); }
    static OriginId starred(std::string folderId) { return OriginId(std::move(folderId)); }

    bool isHome() const { return !starredId_; }
    // The starred folder's id; nothing for home.
    const std::optional<std::string>& starredFolderId() const { return starredId_; }

    json::value toJson() const;
    // Exactly one of the keys "home" and "starred" must be present (others are
    // ignored); `codingPath` is where the object lies within its document.
    static OriginId fromJson(const json::value& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const OriginId& a, const OriginId& b);

  private:
    explicit OriginId(std::optional<std::string> starredId) : starredId_(std::move(starredId)) {}
    std::optional<std::string> starredId_;
};

// What records hold beyond their own bytes, for the memory report: the text
// blocks they read from (each block once, however many texts share it), their
// lists and their stored objects.
void countHeldBytes(const SharedText& text, HeldBytes& into);
void countHeldBytes(const ChildRef& child, HeldBytes& into);
void countHeldBytes(const JoinedBookmark& bookmark, HeldBytes& into);
void countHeldBytes(const JoinedFolder& folder, HeldBytes& into);

inline constexpr const char* kOriginIdKeyCountError = "Invalid number of keys found, expected one.";

}  // namespace quorvane

// Hashes agree with equality: canonically equivalent ids hash alike.
template <>
struct std::hash<quorvane::FolderDestination> {
    std::size_t operator()(const quorvane::FolderDestination& destination) const;
};
template <>
struct std::hash<quorvane::OriginId> {
    std::size_t operator()(const quorvane::OriginId& origin) const;
};
