#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// What the menu-bar controller uses of the popover's model: resetting the
// keyboard focus when it shows the popover, the close action it installs, the
// captured settings action, the update version and opening a folder.
class MenuBarViewModel {
  public:
    virtual ~MenuBarViewModel() = default;

    virtual bool isFocusOnSearch() const = 0;
    // Writes the focus only when it is not already the search field.
    virtual void focusSearch() = 0;
    // Makes the view apply the model's focus again, even when it is unchanged.
    virtual void reassertFocus() = 0;
    virtual void setClosePopover(std::function<void()> close) = 0;
    // The settings opener the popover view captured when it was first shown.
    virtual std::function<void()> capturedSettingsAction() const = 0;
    virtual void refreshUpdateReadyVersion() = 0;
    virtual void navigate(const std::string& folderId) = 0;
};

}  // namespace quorvane
