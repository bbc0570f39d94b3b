// Prints an identifier of this installation as a freshly started process sees
// it, through the same keychain and container the application uses.
//
//   device-identifier load   cloudDeviceId|localInstallId   (exit 1 when none exists)
//   device-identifier create cloudDeviceId|localInstallId   (makes one when none exists)

#include <string_view>

#include "Platform/Log.hpp"
#include "Storage/KeychainManager.hpp"

using quorvane::KeychainManager;

int main(int argc, char** argv) {
    if (argc != 3) {
        quorvane::printLine("usage: device-identifier load|create cloudDeviceId|localInstallId");
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::string_view account = argv[2];
    if ((mode != "load" && mode != "create") || (account != KeychainManager::kCloudDeviceIdAccount &&
                                                 account != KeychainManager::kLocalInstallIdAccount)) {
        quorvane::printLine("usage: device-identifier load|create cloudDeviceId|localInstallId");
        return 2;
    }
    if (mode == "create") {
        quorvane::printLine(KeychainManager::loadOrCreateDeviceIdentifier(account));
        return 0;
    }
    auto identifier = KeychainManager::loadDeviceIdentifier(account);
    if (!identifier) {
        return 1;
    }
    quorvane::printLine(*identifier);
    return 0;
}
