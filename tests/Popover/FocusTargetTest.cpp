/*
 * Checks that FocusTarget is the coarser projection of FocusRegion used by the views: rows and row
 * actions collapse to list, while bar targets keep their item id. FocusSyncDecision::decide
 * compares a before and an after snapshot, each holding the model's target, the views' target
 * (nullopt when the views hold no focus) and a show number. It then chooses whether to project the
 * model's focus onto the views, schedule a repair, or mirror a view-side change back to the model;
 * repair caps how often it reapplies focus.
 */
#include <gtest/gtest.h>

#include "Popover/FocusTarget.hpp"

namespace quorvane {
namespace {

using FocusSyncDecision::Snapshot;

TEST(FocusTarget, ProjectsTheModelsFocusAndLosesTheRow) {
    EXPECT_EQ(FocusTarget(FocusRegion::folderSelectorBar("f1")), FocusTarget::bar("f1"));
    EXPECT_EQ(FocusTarget(FocusRegion::list("b1")), FocusTarget::list());
    EXPECT_EQ(FocusTarget(FocusRegion::listAction("f1", ListAction::gear)), FocusTarget::list());
    EXPECT_EQ(FocusTarget(FocusRegion::search()), FocusTarget::search());
    EXPECT_EQ(FocusTarget(FocusRegion::gear()), FocusTarget::gear());
    EXPECT_NE(FocusTarget::bar("a"), FocusTarget::bar("b"));
    EXPECT_EQ(FocusTargetHash()(FocusTarget::bar("a")), FocusTargetHash()(FocusTarget::bar("a")));
    EXPECT_EQ(FocusTarget::bar("f1").describe(), "bar(f1)");
}

TEST(FocusSyncDecision, SnapshotsCompareFieldByFieldAndANoneUiIsNoTarget) {
    // All three snapshot fields take part in equality, including the views' optional target and
    // the show number.
    const Snapshot a{FocusTarget::search(), FocusTarget::search(), 1};
    EXPECT_EQ(a, (Snapshot{FocusTarget::search(), FocusTarget::search(), 1}));
    EXPECT_NE(a, (Snapshot{FocusTarget::search(), std::nullopt, 1}));
    EXPECT_NE(a, (Snapshot{FocusTarget::search(), FocusTarget::search(), 2}));
    EXPECT_NE(a, (Snapshot{FocusTarget::gear(), FocusTarget::search(), 1}));
}

// The expected outcome of decide for one before/after pair.
struct DecisionCase {
    const char* name;
    Snapshot before;
    Snapshot after;
    bool project;
    bool repair;
    std::optional<FocusTarget> mirror;
};

TEST(FocusSyncDecision, EveryRowOfTheRule) {
    const auto search = FocusTarget::search();
    const auto gear = FocusTarget::gear();
    const auto list = FocusTarget::list();
    // Rows traced: views dropping to nullopt schedules a repair only. Views moving to gear or a
    // bar item mirrors that target back, but moving to list while the model is on search does
    // nothing. A changed model target projects, and a new show number both projects and schedules
    // a repair.
    const DecisionCase cases[] = {
        {"the views lost the focus", {search, search, 1}, {search, std::nullopt, 1}, false, true, {}},
        {"a click inside the list", {list, list, 1}, {list, list, 1}, false, false, {}},
        {"list clicked while the model is on search",
         {search, search, 1},
         {search, list, 1},
         false,
         false,
         {}},
        {"views agree", {gear, std::nullopt, 1}, {gear, gear, 1}, false, false, {}},
        {"a click on the gear", {search, search, 1}, {search, gear, 1}, false, false, gear},
        {"a click on a pill",
         {list, list, 1},
         {list, FocusTarget::bar("f1"), 1},
         false,
         false,
         FocusTarget::bar("f1")},
        {"the model moved", {gear, gear, 1}, {list, gear, 1}, true, false, {}},
        {"a new show", {search, search, 1}, {search, search, 2}, true, true, {}},
        {"a new show with a moved model", {list, list, 1}, {search, list, 2}, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = FocusSyncDecision::decide(c.before, c.after);
        EXPECT_EQ(outcome.project, c.project);
        EXPECT_EQ(outcome.scheduleRepair, c.repair);
        EXPECT_EQ(outcome.mirrorBack, c.mirror);
    }
}

// Below two attempts a repair is applied unless the views already show the target. From two
// attempts on it reports boundReached, even when nothing would need doing.
TEST(FocusSyncDecision, RepairsTwiceThenOnlyReportsTheBound) {
    using FocusSyncDecision::Repair;
    const auto target = FocusTarget::search();
    EXPECT_EQ(FocusSyncDecision::repair(0, target, std::nullopt), Repair::apply);
    EXPECT_EQ(FocusSyncDecision::repair(1, target, FocusTarget::gear()), Repair::apply);
    EXPECT_EQ(FocusSyncDecision::repair(1, target, target), Repair::nothingToDo);
    EXPECT_EQ(FocusSyncDecision::repair(2, target, std::nullopt), Repair::boundReached);
    EXPECT_EQ(FocusSyncDecision::repair(2, target, target), Repair::boundReached);
}

}  // namespace
}  // namespace quorvane
