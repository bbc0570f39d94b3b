#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Outcomes of item operations. The numbers are those the log lines show.
enum class KeychainStatus : int {
    success = 0,
    itemNotFound = -25300,
    // No Secret Service answers, or it has no collection to keep items in.
    notAvailable = -25291,
    // The item or its collection is locked and unlocking would need the user.
    interactionNotAllowed = -25308,
    internalError = -26276,
};

// Which of our two item schemas an item belongs to: the current one, or the
// legacy one that older versions wrote and that is migrated on first read.
enum class KeychainStore {
    dataProtection,
    legacy,
};

// An item is found by its store, service and account (and its access group
// when there is one); a new item with the same attributes replaces the old.
struct KeychainQuery {
    KeychainStore store = KeychainStore::dataProtection;
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    bool operator==(const KeychainQuery&) const = default;
};

// Where keychain items live: the Secret Service in the application and the
// extension, memory in unit tests.
class KeychainBackend {
  public:
    virtual ~KeychainBackend() = default;

    // The item's data. Never asks the user to unlock anything: a locked item
    // gives interactionNotAllowed.
    virtual KeychainStatus copyData(const KeychainQuery& query, std::string* data) = 0;

    // Adds the item, or replaces the item with the same attributes, in one step.
    virtual KeychainStatus store(const KeychainQuery& query, std::string_view data,
                                 std::string_view label) = 0;

    // itemNotFound when no item matched.
    virtual KeychainStatus remove(const KeychainQuery& query) = 0;
};

}  // namespace quorvane
