#pragma once

#include <chrono>
#include <memory>

#include "Platform/Clock.hpp"
#include "Storage/KeychainBackend.hpp"

namespace quorvane {

// Keychain items as Secret Service items (libsecret) with the attributes
// "service" and "account" ("accessGroup" when the query has one), one schema
// per store. Nothing here ever raises an unlock or a create-collection prompt:
// a locked item reads as interactionNotAllowed, and items are stored only into
// an existing, unlocked default collection.
//
// A Secret Service that is registered but never answers (a hung or prompting
// keyring) would hold each D-Bus round trip for the bus's own 25 s, and the
// application asks the keychain on its main thread. So every operation has
// kOperationLimit in total, and once one ran out of time the keychain answers
// notAvailable at once, as it does with no service at all, until
// kUnavailableAfterTimeout has passed; then one operation tries again.
class SecretServiceKeychainBackend final : public KeychainBackend {
  public:
    // Short of 2 s with room to spare, so that a popover refresh whose first
    // keychain call runs out of time still ends within 2 s.
    static constexpr std::chrono::milliseconds kOperationLimit{1500};
    static constexpr std::chrono::seconds kUnavailableAfterTimeout{60};

    // `clock` times the wait after a timeout.
    explicit SecretServiceKeychainBackend(const Clock& clock = Clock::system());
    ~SecretServiceKeychainBackend() override;
    SecretServiceKeychainBackend(const SecretServiceKeychainBackend&) = delete;
    SecretServiceKeychainBackend& operator=(const SecretServiceKeychainBackend&) = delete;

    KeychainStatus copyData(const KeychainQuery& query, std::string* data) override;
    KeychainStatus store(const KeychainQuery& query, std::string_view data, std::string_view label) override;
    KeychainStatus remove(const KeychainQuery& query) override;

    // Whether a Secret Service answers and has an unlocked default collection.
    static bool serviceAnswers();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane
