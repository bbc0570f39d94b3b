/*
 * Tests KeychainManager against an in-memory keychain backend and a temporary directory for the
 * identifier file, both installed in SetUp and reset in TearDown. Device identifiers are looked up
 * in the current store, then in the legacy store, whose value is moved over and deleted only once
 * the move succeeds. Identifiers are also recorded in device-identifiers.json, which serves when
 * the keychain is unavailable. OAuth tokens live in one JSON item that each save replaces whole
 * and each load reads field by field, checking types. Failed saves return false without logging
 * the token values.
 */
#include "Storage/KeychainManager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <regex>

#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// Matches an uppercase version 4 UUID: the third group starts with 4, and the fourth starts with
// 8, 9, A or B.
const std::regex kUppercaseUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

class KeychainManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test shares the fixture's backend and directory through static setters, so
        // TearDown must restore the defaults before the next test runs.
        KeychainManager::useBackend(keychain);
        KeychainManager::useIdentifierDirectory(dir.path());
    }
    void TearDown() override { KeychainManager::restoreDefaults(); }

    // Identifier items are data-protection queries under the app.quorvane.Quorvane service, keyed
    // by account.
    static KeychainQuery identifierQuery(std::string_view account) {
        return KeychainManager::dataProtectionQuery("app.quorvane.Quorvane", account);
    }
    std::optional<std::string> fileIdentifier(std::string_view account) const {
        // Reads the identifier file through AppGroupManager and returns the account's string, or
        // nothing when either the file or the key is missing.
        auto document = AppGroupManager(dir.path()).readJSON("device-identifiers.json");
        return document ? jsonString(*document, account) : std::nullopt;
    }

    TempDir dir;
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
};

TEST_F(KeychainManagerTest, QueriesNameTheItems) {
    // No team identifier is expected here. The token query names the oauth group and the
    // oauth-tokens account in the data-protection store, while legacy queries keep the given
    // service and account.
    EXPECT_FALSE(KeychainManager::teamIdentifier());
    EXPECT_EQ(KeychainManager::oauthTokenQuery(),
              (KeychainQuery{
                  KeychainStore::dataProtection, "group.app.quorvane.Quorvane.oauth", "oauth-tokens", {}}));
    EXPECT_EQ(KeychainManager::legacyQuery("s", "a"), (KeychainQuery{KeychainStore::legacy, "s", "a", {}}));
}

TEST_F(KeychainManagerTest, FirstLaunchMakesTwoIdentifiersThatLaterLaunchesKeep) {
    // Each account gets its own fresh UUID stored in the keychain. Later calls return the stored
    // value, so exactly two items exist.
    const std::string cloud = KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId");
    const std::string install = KeychainManager::loadOrCreateDeviceIdentifier("localInstallId");
    EXPECT_TRUE(std::regex_match(cloud, kUppercaseUuid)) << cloud;
    EXPECT_TRUE(std::regex_match(install, kUppercaseUuid)) << install;
    EXPECT_NE(cloud, install);
    EXPECT_EQ(keychain->item(identifierQuery("cloudDeviceId")), cloud);
    EXPECT_EQ(keychain->item(identifierQuery("localInstallId")), install);

    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), cloud);
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("localInstallId"), install);
    EXPECT_EQ(KeychainManager::loadDeviceIdentifier("cloudDeviceId"), cloud);
    EXPECT_EQ(keychain->itemCount(), 2u);
}

TEST_F(KeychainManagerTest, NothingAnywhereGivesNothingAndWritesNothing) {
    // Loading without creating must write neither a keychain item nor the identifier file when
    // nothing is found.
    EXPECT_FALSE(KeychainManager::loadDeviceIdentifier("cloudDeviceId"));
    EXPECT_EQ(keychain->storeCount(), 0);
    EXPECT_FALSE(dir.exists("device-identifiers.json"));
}

TEST_F(KeychainManagerTest, LegacyValueMovesToTheCurrentStore) {
    // Only the legacy item exists. Loading moves it to the current store, after which read finds
    // it and readLegacy no longer does.
    keychain->putItem(KeychainManager::legacyQuery("app.quorvane.Quorvane", "cloudDeviceId"), "OLD-ID");
    LogCapture capture;
    EXPECT_EQ(KeychainManager::loadDeviceIdentifier("cloudDeviceId"), "OLD-ID");
    EXPECT_EQ(KeychainManager::read("app.quorvane.Quorvane", "cloudDeviceId"), "OLD-ID");
    EXPECT_FALSE(KeychainManager::readLegacy("app.quorvane.Quorvane", "cloudDeviceId"));
    EXPECT_TRUE(capture.contains(
        "Migrating legacy login-keychain value for cloudDeviceId \u2192 data-protection keychain"));
}

TEST_F(KeychainManagerTest, LegacyValueStaysWhenTheMoveFails) {
    const auto legacy = KeychainManager::legacyQuery("app.quorvane.Quorvane", "cloudDeviceId");
    keychain->putItem(legacy, "OLD-ID");
    // Every store now fails, so the legacy value is still returned but kept in place. Once stores
    // succeed again, the next load completes the move.
    keychain->setStoreStatus(KeychainStatus::internalError);
    LogCapture capture;
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), "OLD-ID");
    EXPECT_EQ(keychain->item(legacy), "OLD-ID");
    EXPECT_TRUE(capture.contains("SecItemAdd failed for cloudDeviceId: status=-26276"));

    keychain->setStoreStatus(KeychainStatus::success);
    EXPECT_EQ(KeychainManager::loadDeviceIdentifier("cloudDeviceId"), "OLD-ID");
    EXPECT_FALSE(keychain->item(legacy));
    EXPECT_EQ(keychain->item(identifierQuery("cloudDeviceId")), "OLD-ID");
}

TEST_F(KeychainManagerTest, WithoutSecretServiceIdentifiersLiveInAPrivateContainerFile) {
    // With the keychain unavailable, the identifier is kept in the file, which must be readable
    // and writable by the owner only (mode 0600).
    keychain->setAvailable(false);
    const std::string cloud = KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId");
    EXPECT_TRUE(std::regex_match(cloud, kUppercaseUuid));
    EXPECT_EQ(fileIdentifier("cloudDeviceId"), cloud);
    struct stat info {};
    ASSERT_EQ(stat((dir / "device-identifiers.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), cloud);
    const std::string install = KeychainManager::loadOrCreateDeviceIdentifier("localInstallId");
    EXPECT_NE(install, cloud);
    EXPECT_EQ(fileIdentifier("cloudDeviceId"), cloud);

    // The service comes back empty: the identifiers stay what they were.
    keychain->setAvailable(true);
    // loadOrCreate must look in the file before creating; otherwise a fresh UUID would replace
    // each identifier here.
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), cloud);
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("localInstallId"), install);
}

TEST_F(KeychainManagerTest, IdentifierMadeWithTheKeychainSurvivesALaunchWithout) {
    // The identifier made while the keychain worked was also written to the file, so it survives a
    // launch without the keychain.
    const std::string cloud = KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId");
    keychain->setAvailable(false);
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), cloud);
}

TEST_F(KeychainManagerTest, IdentifiersFoundInTheKeychainAreRecordedInTheFile) {
    keychain->putItem(identifierQuery("cloudDeviceId"), "FOUND-ID");
    keychain->putItem(KeychainManager::legacyQuery("app.quorvane.Quorvane", "localInstallId"), "MIGRATED-ID");
    // The file holds a stale value and an unrelated key. The keychain value wins, overwrites the
    // stale entry in place, keeps other, and appends the migrated localInstallId at the end.
    dir.write("device-identifiers.json", R"({"cloudDeviceId":"STALE-ID","other":1})");
    EXPECT_EQ(KeychainManager::loadDeviceIdentifier("cloudDeviceId"), "FOUND-ID");
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("localInstallId"), "MIGRATED-ID");
    EXPECT_EQ(dir.read("device-identifiers.json"),
              R"({"cloudDeviceId":"FOUND-ID","other":1,"localInstallId":"MIGRATED-ID"})");

    // With the keychain gone, both identifiers come back from the file entries recorded above.
    keychain->setAvailable(false);
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), "FOUND-ID");
    EXPECT_EQ(KeychainManager::loadOrCreateDeviceIdentifier("localInstallId"), "MIGRATED-ID");
}

TEST_F(KeychainManagerTest, NoContainerAndNoKeychainStillGivesAnIdentifier) {
    keychain->setAvailable(false);
    // With neither a keychain nor an identifier directory, a valid UUID is still expected from
    // loadOrCreate.
    KeychainManager::useIdentifierDirectory(std::nullopt);
    EXPECT_TRUE(
        std::regex_match(KeychainManager::loadOrCreateDeviceIdentifier("cloudDeviceId"), kUppercaseUuid));
}

TEST_F(KeychainManagerTest, TokensRoundTripWithNullForMissingParts) {
    // Missing parts are written as JSON null, and loading turns null back into nullopt.
    ASSERT_TRUE(KeychainManager::saveOAuthTokens(std::string("access-1"), std::nullopt, std::nullopt));
    EXPECT_EQ(keychain->item(KeychainManager::oauthTokenQuery()),
              R"({"accessToken":"access-1","refreshToken":null,"tokenExpiry":null})");
    EXPECT_EQ(KeychainManager::loadOAuthTokens(),
              (KeychainManager::OAuthTokens{std::string("access-1"), std::nullopt, std::nullopt}));

    // A save replaces the whole item.
    ASSERT_TRUE(KeychainManager::saveOAuthTokens(std::nullopt, std::string("refresh-2"), 1.5));
    EXPECT_EQ(KeychainManager::loadOAuthTokens(),
              (KeychainManager::OAuthTokens{std::nullopt, std::string("refresh-2"), 1.5}));
    // Both saves target the same query, so only one item remains.
    EXPECT_EQ(keychain->itemCount(), 1u);
}

TEST_F(KeychainManagerTest, TokenItemContentsAreReadByType) {
    struct Case {
        const char* data;
        KeychainManager::OAuthTokens expected;
    };
    // A numeric expiry is read as a double. A field of the wrong type reads as nothing, and a
    // non-object document or malformed JSON reads as empty OAuthTokens.
    const Case cases[] = {
        {R"({"accessToken":"a","refreshToken":"r","tokenExpiry":1700000000})", {"a", "r", 1700000000.0}},
        {R"({"accessToken":1,"refreshToken":null,"tokenExpiry":"soon"})", {}},
        {R"(["accessToken"])", {}},
        {R"("just a string")", {}},
        {R"({"accessToken":)", {}},
    };
    for (const auto& c : cases) {
        keychain->putItem(KeychainManager::oauthTokenQuery(), c.data);
        EXPECT_EQ(KeychainManager::loadOAuthTokens(), c.expected) << c.data;
    }
}

TEST_F(KeychainManagerTest, FailedTokenSavesReportAndNeverLogTheTokens) {
    // JSON has no NaN, so this save fails before any store is attempted, leaving the store count
    // at zero.
    EXPECT_FALSE(KeychainManager::saveOAuthTokens(std::string("a"), std::nullopt,
                                                  std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(keychain->storeCount(), 0);

    ASSERT_TRUE(KeychainManager::saveOAuthTokens(std::string("kept-token"), std::nullopt, std::nullopt));
    LogCapture capture;
    // Two failures are tried in turn, an unavailable keychain and then a locked one. Each save
    // must return false and leave the earlier kept-token item intact.
    for (auto failure :
         {std::function<void()>([&] { keychain->setAvailable(false); }), std::function<void()>([&] {
              keychain->setAvailable(true);
              keychain->setLocked(true);
          })}) {
        failure();
        EXPECT_FALSE(KeychainManager::saveOAuthTokens(std::string("secret-token"),
                                                      std::string("secret-refresh"), 9.0));
    }
    keychain->setLocked(false);
    EXPECT_EQ(KeychainManager::loadOAuthTokens().accessToken, "kept-token");
    // Neither captured log messages nor printed lines may contain the secret- prefix used by the
    // failed saves.
    for (const auto& message : capture.messages()) {
        EXPECT_EQ(message.find("secret-"), std::string::npos) << message;
    }
    for (const auto& line : capture.printedLines()) {
        EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    }
}

TEST_F(KeychainManagerTest, DeletingTheTokenItem) {
    ASSERT_TRUE(KeychainManager::saveOAuthTokens(std::string("a"), std::nullopt, std::nullopt));
    EXPECT_TRUE(KeychainManager::deleteOAuthTokens());
    EXPECT_EQ(KeychainManager::loadOAuthTokens(), KeychainManager::OAuthTokens{});
    // Deleting an item that is already gone is expected to succeed; only an unavailable keychain
    // makes the delete return false.
    EXPECT_TRUE(KeychainManager::deleteOAuthTokens());
    keychain->setAvailable(false);
    EXPECT_FALSE(KeychainManager::deleteOAuthTokens());
}

TEST_F(KeychainManagerTest, ValuesThatAreNotTextReadAsNothing) {
    // These bytes are not valid UTF-8, so read returns nothing rather than a mangled string.
    keychain->putItem(identifierQuery("cloudDeviceId"), "\xff\xfe");
    EXPECT_FALSE(KeychainManager::read("app.quorvane.Quorvane", "cloudDeviceId"));
}

TEST(KeychainManagerDefaults, ATestHostNeverReachesARealKeyring) {
    // After restoring defaults inside a test host, the backend must be the in-memory one, so tests
    // never reach a real keyring.
    KeychainManager::restoreDefaults();
    EXPECT_NE(std::dynamic_pointer_cast<InMemoryKeychainBackend>(KeychainManager::backend()), nullptr);
}

}  // namespace
}  // namespace quorvane
