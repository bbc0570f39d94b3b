#pragma once

#include "App/Browsers/PluginKitRegistry.hpp"
#include "App/Install/LoginItemManager.hpp"
#include "App/StatusPage/ViewController.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"

namespace quorvane {

// The extension as the status page sees it: enabled when a browser's host
// manifest names an extension executable that exists (the options flow's
// scan), and its preferences opened by the options flow.
class BrowserExtensionState final : public ExtensionStateQuerying {
  public:
    BrowserExtensionState(PluginKitRegistry& registry, ExtensionOptionsOpening& options)
        : registry_(registry), options_(options) {}

    void queryExtensionState(std::function<void(std::optional<bool> enabled)> completion) override;
    void showExtensionPreferences(std::function<void()> completion) override;

  private:
    PluginKitRegistry& registry_;
    ExtensionOptionsOpening& options_;
};

// The launch-at-login item as the status page switches it.
class ManagedLoginItem final : public LoginItemSwitching {
  public:
    explicit ManagedLoginItem(LoginItemManaging& manager) : manager_(manager) {}

    bool loginItemEnabled() override { return manager_.status() == LoginItemStatus::enabled; }
    std::optional<std::string> registerLoginItem() override;
    std::optional<std::string> unregisterLoginItem() override;

  private:
    LoginItemManaging& manager_;
};

}  // namespace quorvane
