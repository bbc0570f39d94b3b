#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The application's desktop entry in the user's own applications folder: how
// the desktop names and starts Quorvane, and that "quorvane:" links go to it.
// Everything that needs the entry (the link handler, the desktop's search)
// writes it through this one class, so it is the same entry whoever writes it.
class DesktopEntryWriter {
  public:
    // The desktop's id of the application, also the entry's file name.
    static constexpr std::string_view kDesktopId = "app.quorvane.Quorvane.desktop";
    static constexpr std::string_view kURLScheme = "quorvane";
    static constexpr std::string_view kSchemeMimeType = "x-scheme-handler/quorvane";
    // The desktop's index of which entry opens which type, per folder.
    static constexpr std::string_view kMimeCacheName = "mimeinfo.cache";
    // The application's icon in the bundle's Resources (drawn by the build).
    static constexpr std::string_view kIconFileName = "app.quorvane.Quorvane.png";

    enum class Outcome {
        Unchanged,  // the entry already held these bytes and the cache names it
        Written,    // the entry or the cache was brought up to date
        Failed,     // logged; the entry is the old one or the new one, never a mix
    };

    // `cacheUpdater` is the program that rebuilds a folder's MIME cache; it is
    // given the folder as its one operand.
    DesktopEntryWriter(std::filesystem::path applicationsDirectory, std::filesystem::path executable,
                       std::string cacheUpdater = "update-desktop-database",
                       std::chrono::milliseconds cacheUpdaterTimeout = std::chrono::seconds(10));

    // <the user's data home>/applications.
    static std::filesystem::path userApplicationsDirectory();

    // The entry of the running bundle in the user's applications folder;
    // nothing for an executable that does not lie in a bundle.
    static std::optional<DesktopEntryWriter> forRunningBundle();

    std::filesystem::path entryPath() const { return directory_ / kDesktopId; }

    // The whole entry. Nothing when the executable's path cannot be carried
    // by an entry (relative, not UTF-8, or holding a control character).
    std::optional<std::string> render() const;

    // Writes the entry atomically when its bytes differ from what is there,
    // then rebuilds the folder's MIME cache when the entry changed or the
    // cache does not send the scheme to it.
    Outcome install() const;

    // One argument of an Exec value, quoted by the Desktop Entry rules where
    // it holds a reserved character, with "%" doubled and the string escapes
    // applied. Nothing for an empty text or one an entry cannot carry.
    static std::optional<std::string> execArgument(std::string_view argument);

    // The Desktop Entry rules themselves: the argument in double quotes when
    // `alwaysQuote` or when it holds a reserved character (with "\"", "`", "$"
    // and "\\" escaped inside them), "%" doubled, then the escapes of a
    // string value ("\\", "\n", "\t", "\r").
    static std::string quoteExecArgument(std::string_view argument, bool alwaysQuote);

    // The Icon value of an entry that starts `executable`: the absolute path of
    // its bundle's icon, so the icon goes wherever the bundle goes without an
    // install into the icon theme. Nothing outside a bundle, or for a path an
    // entry cannot carry.
    static std::optional<std::string> iconValue(const std::filesystem::path& executable);

    // Whether a MIME cache's text sends the scheme's type to this entry.
    static bool cacheNamesEntry(std::string_view cache);

  private:
    std::filesystem::path directory_;
    std::filesystem::path executable_;
    std::string cacheUpdater_;
    std::chrono::milliseconds cacheUpdaterTimeout_;
};

}  // namespace quorvane
