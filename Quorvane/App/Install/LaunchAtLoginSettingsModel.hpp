#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "App/Install/LoginItemManager.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// What the Settings window's launch-at-login row shows, and the user's
// switching. It remembers whether its own last switching on ended in a
// request for approval or a failed registration, so the caption can say what
// just happened rather than only what is.
class LaunchAtLoginSettingsModel {
  public:
    LaunchAtLoginSettingsModel(LoginItemManaging& manager, std::filesystem::path bundlePath,
                               std::filesystem::path home, UserDefaults& defaults,
                               std::function<void()> openLoginItemsSettings);

    bool isOn() const { return isOn_; }
    bool isInteractive() const { return isInteractive_; }
    const std::optional<std::string>& caption() const { return caption_; }
    bool showsOpenLoginItemsButton() const { return showsOpenLoginItemsButton_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::optional<LoginItemStatus> lastRenderedStatus() const { return lastRenderedStatus_; }

    // Called once after every render (the view redraws).
    void onChange(std::function<void()> observer) { onChange_ = std::move(observer); }

    void render(LoginItemStatus status);
    void refresh();
    void setEnabled(bool on);
    void openLoginItemsSettings() const;

    static constexpr std::string_view kUnchangedFailure =
        "Quorvane couldn't be registered. Quitting and reopening Quorvane, or restarting your Mac, usually "
        "clears this.";

  private:
    LoginItemManaging& manager_;
    std::filesystem::path bundlePath_;
    std::filesystem::path home_;
    UserDefaults& defaults_;
    std::function<void()> openLoginItemsSettings_;
    std::function<void()> onChange_;

    bool isOn_ = false;
    bool isInteractive_ = true;
    std::optional<std::string> caption_;
    bool showsOpenLoginItemsButton_ = false;
    std::optional<std::string> errorMessage_;
    bool weJustRequestedApproval_ = false;
    bool weJustFailedToRegister_ = false;
    std::optional<LoginItemStatus> lastRenderedStatus_;
};

}  // namespace quorvane
