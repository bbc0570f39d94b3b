#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.hpp"

namespace quorvane {

// One difference between two bookmark trees, as the change-event log stores it.
struct BookmarkChange {
    enum class ChangeType { created, removed, updated, moved };

    ChangeType type;
    std::string id;
    // The node's type: "bookmark" or "folder".
    std::string nodeType;
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> url = std::nullopt;
    std::optional<std::string> parentId = std::nullopt;
    std::optional<std::int64_t> index = std::nullopt;

    // "created", "removed", "updated" or "moved".
    static std::string_view typeName(ChangeType type);
    // Exactly the four names above; anything else is nothing.
    static std::optional<ChangeType> typeFromName(std::string_view name);

    // The change event: "type", "id" and "nodeType" always, then "title",
    // "url", "parentId" and "index" only when present (never null).
    json::object dictionary() const;

    friend bool operator==(const BookmarkChange&, const BookmarkChange&) = default;
};

}  // namespace quorvane
