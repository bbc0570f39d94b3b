/*
 * Checks resolveStarredPillDrop, which turns text dropped on a starred pill into a new starred
 * position for the first dropped string, or into no change. Each case goes through onPill, which
 * builds a drop on a bar showing A, B and C at 80 px each. The case sets the target pill, the x
 * offset on it and the dropped strings. The results are compared with StarredOrderChange values,
 * or with nullopt when the order stays.
 */
#include <gtest/gtest.h>

#include "Popover/StarredPillDrop.hpp"

namespace quorvane {
namespace {

// Three pills A, B, C of 80 px each, as the bar shows them.
StarredPillDrop onPill(std::vector<std::string> strings, const std::string& target, double x) {
    const std::vector<std::string> shown{"A", "B", "C"};
    StarredPillDrop drop;
    drop.strings = std::move(strings);
    drop.x = x;
    drop.targetId = target;
    // targetOffset takes the target's position among the shown pills; a target that is not shown
    // leaves it at its default.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == target) {
            drop.targetOffset = static_cast<std::int64_t>(i);
        }
    }
    drop.pillWidths = {{"A", 80}, {"B", 80}, {"C", 80}};
    drop.shownIds = shown;
    return drop;
}

TEST(StarredPillDrop, IndexTable) {
    struct Row {
        std::vector<std::string> strings;
        std::string target;
        double x;
        std::optional<StarredOrderChange> change;
    };
    // As the rows show, x below 40 is the left half and 40 or more the right half. C on B at 40:
    // B's offset 1 plus one for the right half gives 2. A on B at 39: 1, minus one because A is
    // shown before B, gives 0. A pill dropped on itself gives no change, and an unshown id such as
    // zz is never shifted.
    const Row rows[] = {
        {{"C"}, "B", 39, StarredOrderChange{"C", 1}},
        {{"C"}, "B", 40, StarredOrderChange{"C", 2}},
        {{"A"}, "B", 39, StarredOrderChange{"A", 0}},
        {{"A"}, "B", 40, StarredOrderChange{"A", 1}},
        {{"A"}, "C", 10, StarredOrderChange{"A", 1}},
        {{"A"}, "C", 79, StarredOrderChange{"A", 2}},
        {{"C"}, "A", 10, StarredOrderChange{"C", 0}},
        {{"C"}, "C", 79, std::nullopt},
        {{"B"}, "B", 60, std::nullopt},
        {{"B"}, "B", 10, std::nullopt},
        // Text from elsewhere is handed on as it is; only the first string counts.
        {{"zz"}, "B", 60, StarredOrderChange{"zz", 2}},
        {{"zz"}, "A", 0, StarredOrderChange{"zz", 0}},
        {{"C", "A"}, "A", 10, StarredOrderChange{"C", 0}},
        {{"A", "C"}, "C", 79, StarredOrderChange{"A", 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.strings.front() + " on " + row.target + " x" + std::to_string(row.x));
        const auto result = resolveStarredPillDrop(onPill(row.strings, row.target, row.x));
        EXPECT_TRUE(result.accepted);
        EXPECT_EQ(result.change, row.change);
    }
}

TEST(StarredPillDrop, NoTextIsRefused) {
    // No strings at all gives the default result, unlike every row in the table, which is
    // accepted.
    EXPECT_EQ(resolveStarredPillDrop(onPill({}, "B", 10)), StarredPillDropResult{});
}

TEST(StarredPillDrop, BeforeAnyWidthTheTargetsOffsetStands) {
    auto drop = onPill({"C"}, "B", 79);
    drop.pillWidths.clear();
    // Without a width for B, x 79 is not read as the right half: the index stays at B's offset 1.
    EXPECT_EQ(resolveStarredPillDrop(drop).change, (StarredOrderChange{"C", 1}));
    // Widths of other pills only: this one was not measured yet.
    drop.pillWidths = {{"A", 80}};
    EXPECT_EQ(resolveStarredPillDrop(drop).change, (StarredOrderChange{"C", 1}));
    // Dragged rightwards, the old slot still counts.
    drop.strings = {"A"};
    EXPECT_EQ(resolveStarredPillDrop(drop).change, (StarredOrderChange{"A", 0}));
}

TEST(StarredPillDrop, CanonicallyEqualIdsAreOneId) {
    // "é" composed and decomposed.
    StarredPillDrop drop = onPill({"caf\xC3\xA9"}, "B", 79);
    drop.shownIds = {"cafe\xCC\x81", "B", "C"};
    drop.pillWidths = {{"B", 80}};
    // The composed id matches the decomposed shown id at offset 0, which comes before B. So 79 on
    // B's 80 px gives 1 + 1 = 2, less one for that earlier slot: 1.
    EXPECT_EQ(resolveStarredPillDrop(drop).change, (StarredOrderChange{"caf\xC3\xA9", 1}));
    drop.targetId = "cafe\xCC\x81";
    drop.targetOffset = 0;
    // Target and dragged text are the same folder once normalised, so it is a drop on itself:
    // accepted, with no change.
    EXPECT_EQ(resolveStarredPillDrop(drop), (StarredPillDropResult{true, std::nullopt}));
}

}  // namespace
}  // namespace quorvane
