#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Popover/FocusRegion.hpp"

namespace quorvane {

// What holds the keyboard focus in the popover's views: the search field, one
// item of the folder-selector bar, the list as a whole, or the options gear.
// The list is one focusable view; which row has the focus only the model knows.
class FocusTarget {
  public:
    enum class Case : std::uint8_t { search, bar, list, gear };

    FocusTarget() = default;  // the search field
    // The model's focus seen by the views: a row or a row's control is the list.
    explicit FocusTarget(const FocusRegion& region);

    static FocusTarget search() { return FocusTarget(); }
    static FocusTarget bar(std::string itemId) { return FocusTarget(Case::bar, std::move(itemId)); }
    static FocusTarget list() { return FocusTarget(Case::list, {}); }
    static FocusTarget gear() { return FocusTarget(Case::gear, {}); }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The bar item's id; empty for the other cases.
    const std::string& itemId() const { return itemId_; }

    // "search", "bar(f1)", "list", "gear", for logs.
    std::string describe() const;

    friend bool operator==(const FocusTarget& a, const FocusTarget& b) = default;

  private:
    FocusTarget(Case c, std::string itemId) : case_(c), itemId_(std::move(itemId)) {}

    Case case_ = Case::search;
    std::string itemId_;
};

struct FocusTargetHash {
    std::size_t operator()(const FocusTarget& target) const;
};

// The rule that keeps the model's focus and the views' focus together: the
// model's focus is projected onto the views, a focus the user moved in the
// views is mirrored back, and a focus the views lost is repaired, at most
// twice between two projections.
namespace FocusSyncDecision {

struct Snapshot {
    FocusTarget vm;
    std::optional<FocusTarget> ui;
    std::int64_t epoch = 0;

    friend bool operator==(const Snapshot& a, const Snapshot& b) = default;
};

// What to do when the snapshot changed from `before` to `after`.
struct Outcome {
    // The model's focus or the epoch changed: a new allowance of repairs, and
    // the views' focus is set to `after.vm` where it differs.
    bool project = false;
    bool scheduleRepair = false;
    // The user moved the focus in the views: tell the model.
    std::optional<FocusTarget> mirrorBack;
};
Outcome decide(const Snapshot& before, const Snapshot& after);

// One repair: `attempts` made since the last projection, the model's focus as
// a target, and the views' focus now.
enum class Repair { boundReached, nothingToDo, apply };
Repair repair(int attempts, const FocusTarget& target, const std::optional<FocusTarget>& current);
inline constexpr int kRepairBound = 2;

}  // namespace FocusSyncDecision

}  // namespace quorvane
