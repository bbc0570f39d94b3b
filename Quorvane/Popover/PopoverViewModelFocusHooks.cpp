#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

// Until the popover's focus regions exist, refreshing, navigating and
// starring leave the focus where it is. What each is for:
//  - rowIdsBeforeRefresh: the ids of the rows shown before new data arrive;
//  - repairFocusAfterRefresh: keeps the focus on what is still there, else
//    moves it to the nearest row, the bar or the search field;
//  - focusAfterNavigation: the first row of the opened folder, else search;
//  - focusAfterStarToggle: when the focused bar item left the bar, the first
//    bar item, else the first row, else search.

std::vector<std::string> PopoverViewModel::rowIdsBeforeRefresh() const {
    return {};
}

void PopoverViewModel::repairFocusAfterRefresh(const FocusRegion&, const std::vector<std::string>&) {}

void PopoverViewModel::focusAfterNavigation() {}

void PopoverViewModel::focusAfterStarToggle() {}

}  // namespace quorvane
