#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane {

inline constexpr const char* kWriteQueueFile = "write-queue.json";
inline constexpr const char* kChangeLogFile = "bookmark-changes.json";
// The change log keeps only the newest events; older readers refresh fully.
inline constexpr std::size_t kMaxChangeEvents = 200;

// What a reader of the change log gets: the events after its offset, the
// offset to pass next time, the oldest kept offset, and whether it fell out
// of the kept window (or the log restarted) and must reload everything.
struct ChangeEventsResult {
    std::vector<json::object> events;
    std::int64_t latestOffset = 0;
    std::int64_t oldestOffset = 0;
    bool fullRefreshRequired = false;
};

}  // namespace quorvane
