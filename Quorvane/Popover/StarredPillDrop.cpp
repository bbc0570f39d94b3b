/*
 * Turns a drop on a starred pill into a reorder request for the model, or into no change when a
 * pill lands on itself.
 */
#include "Popover/StarredPillDrop.hpp"

#include "Platform/Text.hpp"
#include "Popover/IdPosition.hpp"

namespace quorvane {

StarredPillDropResult resolveStarredPillDrop(const StarredPillDrop& drop) {
    if (drop.strings.empty()) {
        return {};
    }
    const std::string& dragged = drop.strings.front();
    if (textEquals(dragged, drop.targetId)) {
        return {true, std::nullopt};
    }
    std::int64_t index = drop.targetOffset;
    if (!drop.pillWidths.empty()) {
        if (auto width = drop.pillWidths.find(drop.targetId); width != drop.pillWidths.end()) {
            // Without a laid-out width for the target, the drop counts as before it.
            if (!(width->second * 0.5 > drop.x)) {
                ++index;
            }
        }
    }
    // E.g. pill 1 dropped right of pill 3's middle: 3 + 1 − 1 = 3, counted after removal.
    if (auto from = positionOfId(drop.shownIds, dragged);
        from && static_cast<std::int64_t>(*from) < drop.targetOffset) {
        --index;
    }
    return {true, StarredOrderChange{dragged, index}};
}

}  // namespace quorvane
