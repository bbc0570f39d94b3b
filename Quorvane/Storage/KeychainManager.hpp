#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Storage/KeychainBackend.hpp"

namespace quorvane {

// The values that belong in the keychain rather than in the container: the two
// identifiers of this installation and the scripts' cloud-synchronisation
// tokens. Stateless functions over one process-wide backend (the Secret
// Service; memory in a test host).
class KeychainManager {
  public:
    static constexpr std::string_view kIdentifierService = "app.quorvane.Quorvane";
    static constexpr std::string_view kCloudDeviceIdAccount = "cloudDeviceId";
    static constexpr std::string_view kLocalInstallIdAccount = "localInstallId";
    static constexpr std::string_view kTokenService = "group.app.quorvane.Quorvane.oauth";
    static constexpr std::string_view kTokenAccount = "oauth-tokens";
    // The identifiers are no secrets: when no Secret Service answers they are
    // kept in this container file (mode 0600), so they outlive the launch.
    static constexpr std::string_view kIdentifierFileName = "device-identifiers.json";

    struct OAuthTokens {
        std::optional<std::string> accessToken;
        std::optional<std::string> refreshToken;
        std::optional<double> tokenExpiry;

        bool operator==(const OAuthTokens&) const = default;
    };

    static const Logger& logger();

    // The signing team of the running code. Our builds carry none, so the
    // items go without an access group.
    static std::optional<std::string> teamIdentifier();
    static KeychainQuery dataProtectionQuery(std::string_view service, std::string_view account);
    static KeychainQuery legacyQuery(std::string_view service, std::string_view account);
    static KeychainQuery oauthTokenQuery();

    // The item's value as UTF-8 text, or nothing.
    static std::optional<std::string> copyString(const KeychainQuery& query);
    static std::optional<std::string> read(std::string_view service, std::string_view account);
    static std::optional<std::string> readLegacy(std::string_view service, std::string_view account);
    // True when the value now stands in the keychain.
    static bool write(std::string_view value, std::string_view service, std::string_view account);
    // Moves a value found in the legacy store; the legacy item goes only once
    // the value stands in the current store.
    static void migrateLegacyValue(std::string_view value, std::string_view service,
                                   std::string_view account);

    static std::optional<std::string> loadDeviceIdentifier(std::string_view account);
    // Always an identifier: a new upper-case UUID when none exists yet.
    static std::string loadOrCreateDeviceIdentifier(std::string_view account);

    static OAuthTokens loadOAuthTokens();
    // Completes the settings' "cloudSync" object (created when missing) with the
    // tokens of the keychain item; a token the item lacks leaves the file's value.
    static void mergeOAuthTokens(json::object& settings);
    // Replaces the token item whole, in one step; true when it was stored.
    // Tokens are never written anywhere else.
    static bool saveOAuthTokens(const std::optional<std::string>& accessToken,
                                const std::optional<std::string>& refreshToken,
                                const std::optional<double>& tokenExpiry);
    // True when no token item is left (also when there was none).
    static bool deleteOAuthTokens();

    // The backend every function uses; nullptr restores the default.
    static void useBackend(std::shared_ptr<KeychainBackend> backend);
    static std::shared_ptr<KeychainBackend> backend();
    // Where the identifier file lies; the default is the shared gateway's
    // container. Nothing means no file at all.
    static void useIdentifierDirectory(std::optional<std::filesystem::path> directory);
    static void restoreDefaults();
};

}  // namespace quorvane
