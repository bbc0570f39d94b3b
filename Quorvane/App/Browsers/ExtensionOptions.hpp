#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "App/Browsers/BrowserLauncher.hpp"
#include "App/Browsers/PluginKitRegistry.hpp"
#include "App/ModalRunner.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Json.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Opens the web extension's options page at a place ("hash"): unless two
// copies of the extension are installed, a command for the extension's
// scripts in "pending-commands.json" and the browser brought forward when the
// extension is enabled, else the browser's page of extensions. The scan and
// the delivery run off the main thread; the completion runs on the main queue
// once the delivery is handed off (the popover may close at once).
class ExtensionOptions final : public ExtensionOptionsOpening {
  public:
    static constexpr std::string_view kPendingCommandsFile = "pending-commands.json";
    // How long a command waits for the scripts before the next write drops it.
    static constexpr double kCommandLifetimeSeconds = 60;

    ExtensionOptions(const AppGroupManager& appGroup, PluginKitRegistry& registry, ModalRunner& runner,
                     BrowserLaunching& browser, Clock& clock = Clock::system());

    std::optional<std::string> folderHash(const std::string& folderId) const override;
    std::string bookmarkHash(const std::string& bookmarkId,
                             const std::optional<std::string>& folderId) const override;
    void open(const std::string& hash, std::function<void()> completion) override;

    // Percent-encodes the UTF-8 bytes of an id: letters, digits and
    // !$'()*+,-./:;@_~ stay, every other byte becomes %XX.
    static std::string encodeHashComponent(std::string_view id);
    // The commands younger than a minute, then the new one; anything else
    // in the old value is dropped.
    static json::value mergePendingCommand(const std::optional<json::value>& previous, double nowSeconds,
                                           const std::string& hash);

  private:
    void deliverOrShowPreferences(bool enabled, const std::string& hash);

    const AppGroupManager& appGroup_;
    PluginKitRegistry& registry_;
    ModalRunner& runner_;
    BrowserLaunching& browser_;
    Clock& clock_;
    // The command's write (an fsync) and the browser's start stay off the
    // main thread; one at a time, in the order of the clicks.
    SerialQueue delivery_{"app.quorvane.ExtensionOptions"};
};

}  // namespace quorvane
