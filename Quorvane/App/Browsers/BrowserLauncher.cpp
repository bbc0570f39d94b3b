/*
 * Finds the desktop's default browser by running the settings program, then starts it through the
 * launcher program, either alone or with its page of extensions. Both public actions go through
 * launchInBackground, which runs defaultBrowserId and then launchCommand on a detached thread, so
 * the caller returns before any program runs.
 */
#include "App/Browsers/BrowserLauncher.hpp"

#include <thread>

#include "Platform/ChildProcess.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

DesktopBrowserLauncher::DesktopBrowserLauncher() : DesktopBrowserLauncher(Programs{}) {}

DesktopBrowserLauncher::DesktopBrowserLauncher(Programs programs) : programs_(std::move(programs)) {}

std::optional<std::string> DesktopBrowserLauncher::defaultBrowserId() const {
    auto output = captureOutput({programs_.xdgSettings, "get", "default-web-browser"});
    if (!output) {
        return std::nullopt;
    }
    // Only the first line of the output counts, and trailing spaces, tabs and carriage returns are
    // trimmed, so "firefox.desktop\r\n" yields "firefox.desktop".
    std::string id = output->substr(0, output->find('\n'));
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r')) {
        id.pop_back();
    }
    // A desktop entry id is a plain name; anything else (an option, a path)
    // is not handed on to the launcher.
    if (id.empty() || id.front() == '-' || id.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return id;
}

std::vector<std::string> DesktopBrowserLauncher::launchCommand(const std::string& browserId,
                                                               bool extensionSettings) const {
    std::vector<std::string> command{programs_.gtkLaunch, browserId};
    if (extensionSettings) {
        command.push_back(browserId.find("firefox") != std::string::npos ? "about:addons"
                                                                         : "chrome://extensions");
    }
    return command;
}

void DesktopBrowserLauncher::launchInBackground(bool extensionSettings) const {
    // Asking for the default browser runs a script: never on the main thread.
    std::thread([self = *this, extensionSettings] {
        Logger logger("DuplicateExtension");
        auto id = self.defaultBrowserId();
        if (!id) {
            logger.error("No default web browser is set; nothing to open");
            return;
        }
        if (!spawnDetached(self.launchCommand(*id, extensionSettings))) {
            logger.error("Could not start {} for {}", self.programs_.gtkLaunch, *id);
        }
    }).detach();
}

void DesktopBrowserLauncher::openBrowser() {
    launchInBackground(false);
}

void DesktopBrowserLauncher::openExtensionSettings() {
    launchInBackground(true);
}

}  // namespace quorvane
