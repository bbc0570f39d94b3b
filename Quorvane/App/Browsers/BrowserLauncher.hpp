#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Brings the user's browser forward, or opens its page of extensions; where
// the options page of the web extension lives and where the user manages it.
class BrowserLaunching {
  public:
    virtual ~BrowserLaunching() = default;
    virtual void openBrowser() = 0;
    virtual void openExtensionSettings() = 0;
};

// The desktop's default browser ("xdg-settings get default-web-browser"),
// started through its desktop entry ("gtk-launch <id> [url]"). Both run as
// argument vectors off the main thread; with no default browser or no
// launcher, nothing opens (a log line says why) and the caller goes on.
class DesktopBrowserLauncher final : public BrowserLaunching {
  public:
    struct Programs {
        std::string xdgSettings = "xdg-settings";
        std::string gtkLaunch = "gtk-launch";
    };

    DesktopBrowserLauncher();
    explicit DesktopBrowserLauncher(Programs programs);

    void openBrowser() override;
    void openExtensionSettings() override;

    // The default browser's desktop entry id, or nothing. Blocks: runs a program.
    std::optional<std::string> defaultBrowserId() const;
    // The launcher's argument vector for a browser id: the browser alone, or
    // with the page that lists its extensions.
    std::vector<std::string> launchCommand(const std::string& browserId, bool extensionSettings) const;

  private:
    void launchInBackground(bool extensionSettings) const;

    Programs programs_;
};

}  // namespace quorvane
