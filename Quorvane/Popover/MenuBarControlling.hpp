#pragma once

#include <optional>
#include <string>

namespace quorvane {

// The two ways the rest of the application opens the popover; the Spotlight
// routing holds the menu-bar controller only under this type.
class MenuBarControlling {
  public:
    virtual ~MenuBarControlling() = default;

    // Opens a hidden popover, closes a shown one (hot key, tray icon, menu).
    virtual void toggle() = 0;
    // Shows the popover, at `folderId` when one is given; a shown popover only
    // follows the navigation.
    virtual void showPopover(const std::optional<std::string>& folderId) = 0;
};

}  // namespace quorvane
