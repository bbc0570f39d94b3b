#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Install/LoginItemManager.hpp"
#include "App/ModalRunner.hpp"
#include "Platform/Log.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// The one-time offer, at start-up, to open Quorvane at login, and the offer
// to turn it back on once after it was removed.
class LaunchAtLoginPrompter {
  public:
    enum class SkipReason {
        alreadyEnabled,
        notInApplicationsFolder,
        duplicateExtensionPresent,
        alreadyPrompted
    };

    struct Decision {
        std::optional<SkipReason> skip;  // nothing: the prompt was shown
        bool reprompt = false;
        bool operator==(const Decision&) const = default;
    };

    // Where things are and what the prompt runs; the opener shows the
    // desktop's list of login items.
    struct Context {
        LoginItemManaging& manager;
        UserDefaults& defaults;
        const Logger& logger;
        std::filesystem::path bundlePath;
        std::filesystem::path home;
        ModalRunner& runner;
        std::function<void()> openLoginItemsSettings;
    };

    static constexpr std::string_view kPromptedKey = "quorvane.launchAtLoginPrompted";
    static constexpr std::string_view kLastStatusKey = "quorvane.launchAtLoginLastStatus";
    static constexpr std::string_view kFailureHint =
        "Quitting and reopening Quorvane, or restarting your Mac, usually clears this.";

    static std::string_view name(SkipReason reason);

    // Decides, shows up to two alerts, records what it saw, then calls the
    // completion with the decision.
    static void evaluate(const std::vector<std::string>& copies, const Context& context,
                         const std::function<void(Decision)>& completion = {});

    // Records that the prompt was answered, whichever button; an application
    // quitting while it waits leaves everything as it was.
    static void presentPrompt(bool reprompt, const Context& context);
    static void presentRegistrationFailure(LoginItemStatus status,
                                           const std::optional<std::string>& errorDescription,
                                           const Context& context);

    static Alert promptAlert(bool reprompt);
    static Alert registrationFailureAlert(LoginItemStatus status,
                                          const std::optional<std::string>& errorDescription);
    // The stored last status, or "<absent>".
    static std::string lastStatus(const UserDefaults& defaults);
};

}  // namespace quorvane
