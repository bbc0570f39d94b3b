/*
 * Checks FocusRegion: its cases (search by default, gear, folder selector bar, list row, row
 * action), its describe strings with quoted and escaped payloads, the region each case maps to,
 * and its payload accessors. It also checks that equality and FocusRegionHash compare the case
 * together with the canonically normalized payload, so composed and decomposed text are the same
 * focus. ListMode is checked the same way.
 */
#include "Popover/FocusRegion.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// "é" composed and decomposed.
constexpr const char* kComposed = "caf\xC3\xA9";
// Same visible text as kComposed but with a combining acute, used to prove payloads are compared
// canonically.
constexpr const char* kDecomposed = "cafe\xCC\x81";

// A row action reports the list region. describe escapes a quote in the payload as \". A list row
// keeps its id in rowId, leaving itemId empty, and only row actions carry an action.
TEST(FocusRegionTest, CasesPayloadsAndRegions) {
    struct Row {
        FocusRegion focus;
        const char* description;
        RegionKind region;
    };
    const Row rows[] = {
        {FocusRegion(), "search", RegionKind::search},
        {FocusRegion::gear(), "gear", RegionKind::gear},
        {FocusRegion::folderSelectorBar(std::string(kHomeItemId)), "folderSelectorBar(\"__home__\")",
         RegionKind::folderSelectorBar},
        {FocusRegion::list("b1"), "list(\"b1\")", RegionKind::list},
        {FocusRegion::listAction("f\"1", ListAction::gear), "listAction(\"f\\\"1\", gear)", RegionKind::list},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.focus.describe(), row.description);
        EXPECT_EQ(row.focus.region(), row.region) << row.description;
    }
    EXPECT_EQ(FocusRegion::list("r").rowId(), "r");
    EXPECT_EQ(FocusRegion::list("r").itemId(), "");
    EXPECT_EQ(FocusRegion::folderSelectorBar("x").itemId(), "x");
    EXPECT_EQ(FocusRegion::listAction("r", ListAction::star).action(), ListAction::star);
    EXPECT_FALSE(FocusRegion::list("r").action().has_value());
}

// Hash and equality must agree, otherwise the decomposed key would miss the composed entry in the
// set.
TEST(FocusRegionTest, EqualityIsCaseAndCanonicalPayload) {
    EXPECT_EQ(FocusRegion::list(kComposed), FocusRegion::list(kDecomposed));
    EXPECT_NE(FocusRegion::list("a"), FocusRegion::folderSelectorBar("a"));
    EXPECT_NE(FocusRegion::listAction("a", ListAction::star), FocusRegion::listAction("a", ListAction::gear));
    EXPECT_NE(FocusRegion::listAction("a", ListAction::star), FocusRegion::list("a"));
    EXPECT_EQ(FocusRegion::search(), FocusRegion());
    EXPECT_NE(FocusRegion::search(), FocusRegion::gear());

    std::unordered_set<FocusRegion, FocusRegionHash> set{FocusRegion::list(kComposed)};
    EXPECT_TRUE(set.contains(FocusRegion::list(kDecomposed)));
}

// The default mode describes as "home", folder ids compare canonically, and search mode has an
// empty folderId.
TEST(FocusRegionTest, ListModes) {
    EXPECT_EQ(ListMode().describe(), "home");
    EXPECT_EQ(ListMode::starred("f").describe(), "starred(\"f\")");
    EXPECT_EQ(ListMode::folder(kComposed), ListMode::folder(kDecomposed));
    EXPECT_NE(ListMode::folder("f"), ListMode::starred("f"));
    EXPECT_EQ(ListMode::search().folderId(), "");
}

}  // namespace
}  // namespace quorvane
