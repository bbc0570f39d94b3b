#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

// What places a starred folder among the others. The folder metadata's
// renumbering and the popover's bar sort with this one rule, so a freshly
// renumbered file and the bar agree.
struct StarredFolderOrderKey {
    std::optional<std::int64_t> order;  // absent for folders never ordered
    std::int64_t created = 0;           // milliseconds since 1970, 0 when unknown
    std::string_view canonicalId;       // the id in its canonical (NFC) form
    std::string_view id;                // as stored; breaks ties between equivalent spellings
};

// Ordered folders first by ascending order, then by creation time, then by id.
bool starredFolderSortsBefore(const StarredFolderOrderKey& a, const StarredFolderOrderKey& b);

}  // namespace quorvane
