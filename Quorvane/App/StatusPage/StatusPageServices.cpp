/*
 * Adapts the registry scan and the options opener to the status page's extension query, and the
 * login item manager to its switch, turning exceptions thrown while registering or unregistering
 * into a message.
 */
#include "App/StatusPage/StatusPageServices.hpp"

namespace quorvane {

namespace {

// Nothing when `action` succeeds, else what went wrong.
std::optional<std::string> failureOf(const std::function<void()>& action) {
    // Only exceptions derived from std::exception become a message; others propagate.
    try {
        action();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace

void BrowserExtensionState::queryExtensionState(std::function<void(std::optional<bool>)> completion) {
    // The scan's extensionEnabled is passed on unchanged.
    registry_.scanWithStateInBackground(PluginKitRegistry::fileExists,
                                        [completion = std::move(completion)](PluginKitRegistry::Scan scan) {
                                            completion(scan.extensionEnabled);
                                        });
}

void BrowserExtensionState::showExtensionPreferences(std::function<void()> completion) {
    options_.open(kExtensionSettingsHash, std::move(completion));
}

std::optional<std::string> ManagedLoginItem::registerLoginItem() {
    return failureOf([this] { manager_.registerItem(); });
}

std::optional<std::string> ManagedLoginItem::unregisterLoginItem() {
    return failureOf([this] { manager_.unregister(); });
}

}  // namespace quorvane
