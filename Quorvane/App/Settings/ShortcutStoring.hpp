#pragma once

#include <optional>
#include <string>

namespace quorvane {

// The stored global shortcuts, by name ("togglePopover"). Shortcuts are kept
// as portable key-sequence text ("Ctrl+Y"); setting or resetting one re-grabs
// it at once.
class ShortcutStoring {
  public:
    virtual ~ShortcutStoring() = default;

    // The shortcut in effect: the stored one, else the name's default; nothing
    // when the user cleared it.
    virtual std::optional<std::string> shortcut(const std::string& name) const = 0;
    virtual void setShortcut(const std::string& name, const std::optional<std::string>& portableText) = 0;
    virtual void reset(const std::string& name) = 0;
};

}  // namespace quorvane
