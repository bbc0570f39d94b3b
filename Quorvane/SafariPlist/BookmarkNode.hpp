#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane {

// One bookmark or folder of Safari's tree as the rest of the system sees it.
// A plain value: copied whole, compared field by field (texts by canonical
// equivalence).
struct BookmarkNode {
    std::string id;
    // "bookmark" or "folder".
    std::string type;
    std::string title;
    std::optional<std::string> url = std::nullopt;
    std::optional<std::vector<BookmarkNode>> children = std::nullopt;
    std::optional<std::string> parentId = std::nullopt;
    // Milliseconds since 1970, set only on nodes that creation returns.
    std::optional<double> dateAdded = std::nullopt;
    // Position among the nodes built from the same list of items.
    std::optional<std::int64_t> index = std::nullopt;

    // "id", "type" and "title" always; each optional field only when present.
    json::object toJson() const;
    // Needs "id", "type" and "title" as strings; any other key of the wrong
    // type counts as absent.
    static std::optional<BookmarkNode> fromJson(const json::value& value);

    static json::array toJson(const std::vector<BookmarkNode>& nodes);

    friend bool operator==(const BookmarkNode& a, const BookmarkNode& b);
};

inline constexpr const char* kBookmarkRootId = "root____";

}  // namespace quorvane
