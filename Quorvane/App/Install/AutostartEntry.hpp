#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The login item as the desktop keeps it: an XDG autostart entry
// (<config home>/autostart/app.quorvane.Quorvane.desktop) that starts this
// executable at login. The desktop's own settings switch it off by setting
// Hidden=true or X-GNOME-Autostart-enabled=false.
class AutostartEntry {
  public:
    enum class State {
        Missing,   // no entry
        Disabled,  // switched off in the desktop's settings
        Broken,    // no Exec, or its program is not an existing executable
        Enabled,
    };

    static constexpr std::string_view kFileName = "app.quorvane.Quorvane.desktop";

    AutostartEntry(std::filesystem::path configHome, std::filesystem::path executable);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& executable() const { return executable_; }

    State state() const;
    // The program the entry starts, when it has a readable Exec line.
    std::optional<std::string> program() const;

    // Replaces whatever is there with an enabled entry for our executable,
    // atomically, mode 0644. False with `reason` on failure.
    bool write(std::string* reason) const;
    // False with `reason` when an existing entry could not be removed;
    // `existed` tells whether there was one.
    bool remove(bool& existed, std::string* reason) const;

    // The Exec value for a program: quoted, with the desktop-entry escapes.
    static std::string execValue(std::string_view program);
    // The program of an Exec value, the exact inverse of execValue (also
    // reads an unquoted first word); nothing for a malformed value.
    static std::optional<std::string> programOfExec(std::string_view exec);

  private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
};

}  // namespace quorvane
