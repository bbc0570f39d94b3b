/*
 * Maps the model's focus onto the views' coarser targets. From two snapshots of model focus, view
 * focus and epoch, it then decides whether to project the model onto the views, mirror a user's
 * move back, or schedule a repair limited to kRepairBound attempts.
 */
#include "Popover/FocusTarget.hpp"

#include <functional>

namespace quorvane {

FocusTarget::FocusTarget(const FocusRegion& region) {
    switch (region.kind()) {
        case FocusRegion::Case::folderSelectorBar:
            case_ = Case::bar;
            itemId_ = region.itemId();
            break;
        case FocusRegion::Case::list:
        case FocusRegion::Case::listAction:
            // The row id and action are dropped, because the views only know that the list as a
            // whole holds the focus.
            case_ = Case::list;
            break;
        case FocusRegion::Case::search:
            case_ = Case::search;
            break;
        case FocusRegion::Case::gear:
            case_ = Case::gear;
            break;
    }
}

std::string FocusTarget::describe() const {
    switch (case_) {
        case Case::search:
            return "search";
        case Case::bar:
            return "bar(" + itemId_ + ")";
        case Case::list:
            return "list";
        case Case::gear:
            return "gear";
    }
    return "search";
}

std::size_t FocusTargetHash::operator()(const FocusTarget& target) const {
    return std::hash<std::string>()(target.itemId()) * 31 + static_cast<std::size_t>(target.kind());
}

namespace FocusSyncDecision {

Outcome decide(const Snapshot& before, const Snapshot& after) {
    Outcome outcome;
    // Neither the model's focus nor the epoch changed, so any difference comes from the views: a
    // lost focus is repaired, and a moved one is mirrored back.
    if (after.vm == before.vm && after.epoch == before.epoch) {
        if (!after.ui) {
            outcome.scheduleRepair = true;
        } else if (after.ui->is(FocusTarget::Case::list) || *after.ui == after.vm) {
            // A click or a key inside the list keeps the model's row focus.
        } else {
            outcome.mirrorBack = after.ui;
        }
        return outcome;
    }
    outcome.project = true;
    // A change of the model's focus alone projects without a repair; a new epoch also schedules
    // one.
    outcome.scheduleRepair = after.epoch != before.epoch;
    return outcome;
}

Repair repair(int attempts, const FocusTarget& target, const std::optional<FocusTarget>& current) {
    // Checked first, so once kRepairBound attempts are made nothing is applied, even if the views
    // still differ.
    if (attempts >= kRepairBound) {
        return Repair::boundReached;
    }
    if (current && *current == target) {
        return Repair::nothingToDo;
    }
    return Repair::apply;
}

}  // namespace FocusSyncDecision

}  // namespace quorvane
