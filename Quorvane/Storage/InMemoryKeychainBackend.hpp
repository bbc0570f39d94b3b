#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "Storage/KeychainBackend.hpp"

namespace quorvane {

// Keychain items in memory, for tests, with switches for the failures a real
// Secret Service can have.
class InMemoryKeychainBackend final : public KeychainBackend {
  public:
    KeychainStatus copyData(const KeychainQuery& query, std::string* data) override;
    KeychainStatus store(const KeychainQuery& query, std::string_view data, std::string_view label) override;
    KeychainStatus remove(const KeychainQuery& query) override;

    // No service answers: every operation gives notAvailable.
    void setAvailable(bool available);
    // Items can't be read or stored until unlocked; removal still works.
    void setLocked(bool locked);
    // Stores fail with this status (success lets them through).
    void setStoreStatus(KeychainStatus status);

    std::optional<std::string> item(const KeychainQuery& query) const;
    void putItem(const KeychainQuery& query, std::string data);
    std::size_t itemCount() const;
    int storeCount() const;

  private:
    using Key = std::tuple<KeychainStore, std::string, std::string, std::optional<std::string>>;
    static Key keyOf(const KeychainQuery& query);

    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    bool available_ = true;
    bool locked_ = false;
    KeychainStatus storeStatus_ = KeychainStatus::success;
    int stores_ = 0;
};

}  // namespace quorvane
