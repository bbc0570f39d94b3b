/*
 * Reads and writes device identifiers and OAuth tokens through a replaceable KeychainBackend.
 * Settings holds the backend and an optional identifier-directory override under one mutex;
 * backend() creates the default lazily, and restoreDefaults clears both. A device identifier is
 * looked up in the current store, then the legacy store (migrating what it finds there), then a
 * JSON identifier file in the shared container, and the file is kept in step with the keychain.
 * OAuth tokens are kept as one JSON object in a single item.
 */
#include "Storage/KeychainManager.hpp"

#include <mutex>

#include "Platform/Json.hpp"
#include "Platform/Paths.hpp"
#include "Platform/TestHost.hpp"
#include "Platform/Text.hpp"
#include "Platform/Uuid.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/SecretServiceKeychainBackend.hpp"

namespace quorvane {

namespace {

// directoryOverridden separates an override to no directory (directory empty) from having no
// override at all.
struct Settings {
    std::mutex mutex;
    std::shared_ptr<KeychainBackend> backend;
    bool directoryOverridden = false;
    std::optional<std::filesystem::path> directory;
};

// Never deleted, so settings stay reachable during static destruction.
Settings& settings() {
    static Settings* instance = new Settings();
    return *instance;
}

// A test host never reaches the user's keyring unless a test asks for it.
std::shared_ptr<KeychainBackend> defaultBackend() {
    if (TestHost::isActive()) {
        return std::make_shared<InMemoryKeychainBackend>();
    }
    return std::make_shared<SecretServiceKeychainBackend>();
}

// The gateway over the identifier file's directory; without one its
// operations fail and the identifiers live in the keychain alone.
AppGroupManager identifierGateway() {
    // When an override is set, even an empty directory is used instead of the shared container.
    auto& s = settings();
    {
        std::lock_guard lock(s.mutex);
        if (s.directoryOverridden) {
            return AppGroupManager(s.directory);
        }
    }
    return AppGroupManager(AppGroupManager::shared().containerURL());
}

// For example, service "s" and account "a" give "s (a)".
std::string itemLabel(std::string_view service, std::string_view account) {
    return std::string(service) + " (" + std::string(account) + ")";
}

// A missing file, a missing key and an empty value all give nothing, so an empty string never
// counts as an identifier.
std::optional<std::string> readIdentifierFile(std::string_view account) {
    auto document = identifierGateway().readJSON(KeychainManager::kIdentifierFileName);
    if (!document) {
        return std::nullopt;
    }
    auto value = jsonString(*document, account);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// Keeps `identifier` under `account` in the identifier file, beside what the
// file holds for the other account.
void recordIdentifier(std::string_view account, const std::string& identifier) {
    // The new document starts from the previous contents only when they are an object; anything
    // else is replaced by a fresh object.
    identifierGateway().modifyStorageValue(KeychainManager::kIdentifierFileName,
                                           [&](const std::optional<json::value>& previous) {
                                               json::object document;
                                               if (previous && previous->is_object()) {
                                                   document = previous->get_object();
                                               }
                                               document[account] = identifier;
                                               return json::value(std::move(document));
                                           });
}

}  // namespace

const Logger& KeychainManager::logger() {
    static const Logger* instance = new Logger("KeychainManager");
    return *instance;
}

// Always nothing, so dataProtectionQuery never sets an access group.
std::optional<std::string> KeychainManager::teamIdentifier() {
    return std::nullopt;
}

KeychainQuery KeychainManager::dataProtectionQuery(std::string_view service, std::string_view account) {
    KeychainQuery query{KeychainStore::dataProtection, std::string(service), std::string(account),
                        std::nullopt};
    if (auto team = teamIdentifier()) {
        query.accessGroup = *team + "." + kAppGroupIdentifier;
    }
    return query;
}

KeychainQuery KeychainManager::legacyQuery(std::string_view service, std::string_view account) {
    return KeychainQuery{KeychainStore::legacy, std::string(service), std::string(account), std::nullopt};
}

KeychainQuery KeychainManager::oauthTokenQuery() {
    return dataProtectionQuery(kTokenService, kTokenAccount);
}

// Any status other than success, or data that is not well-formed UTF-8, gives nothing.
std::optional<std::string> KeychainManager::copyString(const KeychainQuery& query) {
    std::string data;
    if (backend()->copyData(query, &data) != KeychainStatus::success || !isWellFormedUtf8(data)) {
        return std::nullopt;
    }
    return data;
}

std::optional<std::string> KeychainManager::read(std::string_view service, std::string_view account) {
    return copyString(dataProtectionQuery(service, account));
}

std::optional<std::string> KeychainManager::readLegacy(std::string_view service, std::string_view account) {
    return copyString(legacyQuery(service, account));
}

// The backend replaces an item with the same attributes; any failure is logged with its numeric
// status and gives false.
bool KeychainManager::write(std::string_view value, std::string_view service, std::string_view account) {
    const KeychainStatus status =
        backend()->store(dataProtectionQuery(service, account), value, itemLabel(service, account));
    if (status != KeychainStatus::success) {
        logger().error("SecItemAdd failed for {}: status={}", account, static_cast<int>(status));
        return false;
    }
    return true;
}

void KeychainManager::migrateLegacyValue(std::string_view value, std::string_view service,
                                         std::string_view account) {
    logger().info("Migrating legacy login-keychain value for {} \u2192 data-protection keychain", account);
    // The legacy item stays until its value is safe in the current store; a
    // later read migrates it again.
    if (write(value, service, account)) {
        // A failed removal leaves the legacy item, but later reads find the current item first and
        // never consult it.
        backend()->remove(legacyQuery(service, account));
    }
}

// The file answers only when neither keychain store has the identifier.
std::optional<std::string> KeychainManager::loadDeviceIdentifier(std::string_view account) {
    std::optional<std::string> found = read(kIdentifierService, account);
    if (!found) {
        found = readLegacy(kIdentifierService, account);
        if (found) {
            migrateLegacyValue(*found, kIdentifierService, account);
        }
    }
    if (!found) {
        return readIdentifierFile(account);
    }
    // The file follows the keychain, however the identifier came there, so a
    // later launch without a Secret Service still finds this one.
    if (readIdentifierFile(account) != found) {
        recordIdentifier(account, *found);
    }
    return found;
}

// When nothing is found, the identifier is chosen inside modifyStorageValue. A value another
// process recorded in the file wins, then the current keychain, then a new UUID that is also
// written to the keychain.
std::string KeychainManager::loadOrCreateDeviceIdentifier(std::string_view account) {
    if (auto existing = loadDeviceIdentifier(account)) {
        return *existing;
    }
    std::optional<std::string> chosen;
    // Made under the identifier file's exclusive access, so two processes that
    // start together agree on one identifier. The file keeps it as well as the
    // keychain, for launches that find no Secret Service.
    identifierGateway().modifyStorageValue(
        kIdentifierFileName, [&](const std::optional<json::value>& previous) {
            json::object document;
            if (previous && previous->is_object()) {
                document = previous->get_object();
            }
            if (auto recorded = jsonString(document, account); recorded && !recorded->empty()) {
                chosen = *recorded;
                return json::value(std::move(document));
            }
            chosen = read(kIdentifierService, account);
            if (!chosen) {
                chosen = makeUuidString();
                write(*chosen, kIdentifierService, account);
            }
            document[account] = *chosen;
            return json::value(std::move(document));
        });
    // chosen stays empty only when the closure did not run; a UUID is then made and kept in the
    // keychain alone.
    if (!chosen) {
        chosen = makeUuidString();
        write(*chosen, kIdentifierService, account);
    }
    return *chosen;
}

// A missing item, unparsable JSON or a non-object gives an OAuthTokens with every field empty
// rather than an error; no UTF-8 check is made here.
KeychainManager::OAuthTokens KeychainManager::loadOAuthTokens() {
    OAuthTokens tokens;
    std::string data;
    if (backend()->copyData(oauthTokenQuery(), &data) != KeychainStatus::success) {
        return tokens;
    }
    auto value = parseJson(data);
    if (!value || !value->is_object()) {
        return tokens;
    }
    const json::object& object = value->get_object();
    tokens.accessToken = jsonString(object, "accessToken");
    tokens.refreshToken = jsonString(object, "refreshToken");
    tokens.tokenExpiry = jsonNumber(object, "tokenExpiry");
    return tokens;
}

// All three keys are always written, absent values as JSON null. An object that fails
// isJsonEncodable is refused before the store is touched.
bool KeychainManager::saveOAuthTokens(const std::optional<std::string>& accessToken,
                                      const std::optional<std::string>& refreshToken,
                                      const std::optional<double>& tokenExpiry) {
    json::object object;
    object["accessToken"] = accessToken ? json::value(*accessToken) : json::value(nullptr);
    object["refreshToken"] = refreshToken ? json::value(*refreshToken) : json::value(nullptr);
    object["tokenExpiry"] = tokenExpiry ? json::value(*tokenExpiry) : json::value(nullptr);
    if (!isJsonEncodable(object)) {
        return false;
    }
    const KeychainStatus status =
        backend()->store(oauthTokenQuery(), serializeJson(object), itemLabel(kTokenService, kTokenAccount));
    if (status != KeychainStatus::success) {
        logger().error("Token item not stored: status={}", static_cast<int>(status));
        return false;
    }
    return true;
}

// A missing item counts as deleted, so deleting twice succeeds.
bool KeychainManager::deleteOAuthTokens() {
    const KeychainStatus status = backend()->remove(oauthTokenQuery());
    return status == KeychainStatus::success || status == KeychainStatus::itemNotFound;
}

// Takes effect at the next backend() call; a shared_ptr already returned keeps the old backend
// alive.
void KeychainManager::useBackend(std::shared_ptr<KeychainBackend> backend) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.backend = std::move(backend);
}

// The default is created under the mutex, so concurrent first calls share one backend.
std::shared_ptr<KeychainBackend> KeychainManager::backend() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (!s.backend) {
        s.backend = defaultBackend();
    }
    return s.backend;
}

// An empty directory still counts as an override and leaves the identifier file operations without
// a directory.
void KeychainManager::useIdentifierDirectory(std::optional<std::filesystem::path> directory) {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.directoryOverridden = true;
    s.directory = std::move(directory);
}

void KeychainManager::restoreDefaults() {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.backend.reset();
    s.directoryOverridden = false;
    s.directory.reset();
}

// Starts from a copy of any existing cloudSync object and overwrites only the token fields the
// keychain has, so absent tokens keep their values. settings always ends up with a cloudSync key.
void KeychainManager::mergeOAuthTokens(json::object& settings) {
    json::object cloudSync;
    if (const json::object* existing = jsonObject(settings, "cloudSync")) {
        cloudSync = *existing;
    }
    const OAuthTokens tokens = loadOAuthTokens();
    if (tokens.accessToken) {
        cloudSync["accessToken"] = *tokens.accessToken;
    }
    if (tokens.refreshToken) {
        cloudSync["refreshToken"] = *tokens.refreshToken;
    }
    if (tokens.tokenExpiry) {
        cloudSync["tokenExpiry"] = *tokens.tokenExpiry;
    }
    settings["cloudSync"] = std::move(cloudSync);
}

}  // namespace quorvane
