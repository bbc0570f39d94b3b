#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// The place of the extension's options page that shows its settings.
inline constexpr const char* kExtensionSettingsHash = "settings=1";

// How the popover asks for the web extension's options page. The application
// shell implements it (the duplicate-copy guard, the pending command, bringing
// the browser forward); the popover only builds hashes and hands them on, so it
// never links the shell.
class ExtensionOptionsOpening {
  public:
    virtual ~ExtensionOptionsOpening() = default;

    // "folder=" + id + "&focus=folder"; nothing for "__home__" or an empty id.
    virtual std::optional<std::string> folderHash(const std::string& folderId) const = 0;
    // "highlight=" + id, with "&folder=" + folder id when one is given.
    virtual std::string bookmarkHash(const std::string& bookmarkId,
                                     const std::optional<std::string>& folderId) const = 0;
    // Runs the flow; the completion runs on the main queue at its end, and not
    // at all when a duplicate copy of the extension blocks it.
    virtual void open(const std::string& hash, std::function<void()> completion) = 0;
};

}  // namespace quorvane
