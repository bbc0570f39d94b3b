#pragma once

#include "Storage/KeychainBackend.hpp"

namespace quorvane {

// Keychain items as Secret Service items (libsecret) with the attributes
// "service" and "account" ("accessGroup" when the query has one), one schema
// per store. Nothing here ever raises an unlock or a create-collection prompt:
// a locked item reads as interactionNotAllowed, and items are stored only into
// an existing, unlocked default collection.
class SecretServiceKeychainBackend final : public KeychainBackend {
  public:
    KeychainStatus copyData(const KeychainQuery& query, std::string* data) override;
    KeychainStatus store(const KeychainQuery& query, std::string_view data, std::string_view label) override;
    KeychainStatus remove(const KeychainQuery& query) override;

    // Whether a Secret Service answers and has an unlocked default collection.
    static bool serviceAnswers();
};

}  // namespace quorvane
