#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

// Until the popover's focus regions exist, refreshing, navigating and
// starring leave the focus where it is.

std::vector<std::string> PopoverViewModel::rowIdsBeforeRefresh() const {
    return {};
}

void PopoverViewModel::repairFocusAfterRefresh(const FocusRegion&, const std::vector<std::string>&) {}

void PopoverViewModel::focusAfterNavigation() {}

void PopoverViewModel::focusAfterStarToggle() {}

}  // namespace quorvane
