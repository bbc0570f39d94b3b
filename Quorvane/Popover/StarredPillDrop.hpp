#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A drop on a starred pill of the origin bar, as the bar saw it.
struct StarredPillDrop {
    // The dropped texts; the first is the dragged folder's id.
    std::vector<std::string> strings;
    // Where it was dropped, in the target pill's own coordinates.
    double x = 0;
    // The target pill: its folder's id and its position among the shown pills.
    std::string targetId;
    std::int64_t targetOffset = 0;
    // The laid-out width of each shown pill by folder id; empty before the
    // first layout.
    std::map<std::string, double> pillWidths;
    // The folder ids of the pills as shown, the dragged one still in its old place.
    std::vector<std::string> shownIds;
};

// What the drop asks of the model: put `folderId` at `toIndex` among the
// starred folders, counted after taking it out.
struct StarredOrderChange {
    std::string folderId;
    std::int64_t toIndex = 0;

    friend bool operator==(const StarredOrderChange&, const StarredOrderChange&) = default;
};

struct StarredPillDropResult {
    // False for a drop without text: the bar is unchanged.
    bool accepted = false;
    // Nothing for a refused drop, or a pill dropped on itself.
    std::optional<StarredOrderChange> change;

    friend bool operator==(const StarredPillDropResult&, const StarredPillDropResult&) = default;
};

// The position the drop points at counts the pills as shown: left of the
// target's middle is before it, from the middle on after it. The store takes
// the dragged folder out before it inserts, so a pill dragged to the right has
// one pill fewer before its new place; without that correction it would land
// one place too far. A text that is no shown pill passes unchanged.
StarredPillDropResult resolveStarredPillDrop(const StarredPillDrop& drop);

}  // namespace quorvane
