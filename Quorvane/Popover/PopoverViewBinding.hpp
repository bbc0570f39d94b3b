#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Popover/FocusRegion.hpp"
#include "Popover/FocusTarget.hpp"
#include "Popover/Published.hpp"

namespace quorvane {

// What the popover's root view reads of the model: its focus and the epoch
// that re-asserts it, which optional parts are shown, what the content is,
// and the two things the view hands back (the settings opener, a focus the
// user moved in the views).
class PopoverViewBinding {
  public:
    virtual ~PopoverViewBinding() = default;

    virtual const FocusRegion& keyboardFocus() const = 0;
    virtual std::int64_t reassertEpoch() const = 0;

    // The folder-selector bar and its divider are shown while the search text
    // is empty (blanks count as a search).
    virtual bool showsFolderSelectorBar() const = 0;
    virtual bool showsConnectBanner() const = 0;
    virtual bool showsUpdateBanner() const = 0;
    // Names the content (the list, or an empty state with its scenario); the
    // content part is rebuilt whenever it changes.
    virtual std::string contentKey() const = 0;
    virtual bool contentIsList() const = 0;

    virtual void setOpenSettingsAction(std::function<void()> action) = 0;
    virtual void syncFocus(const FocusTarget& target) = 0;

    // Calls `onChange` after any published change of the model until the
    // subscription ends.
    virtual Subscription observe(std::function<void()> onChange) = 0;
};

}  // namespace quorvane
