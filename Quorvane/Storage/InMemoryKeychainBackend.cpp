/*
 * Keeps keychain items in a mutex-guarded map keyed by store, service, account and access group.
 * Tests can switch on unavailability, locking and store failures, and can read or seed items
 * directly.
 */
#include "Storage/InMemoryKeychainBackend.hpp"

namespace quorvane {

// Two queries that differ only in access group are separate items, and an absent group is a key
// value of its own.
InMemoryKeychainBackend::Key InMemoryKeychainBackend::keyOf(const KeychainQuery& query) {
    return Key{query.store, query.service, query.account, query.accessGroup};
}

// Unavailability is checked first. A missing item is reported as not found even when locked, and
// only an existing item meets the locked status. On failure *data is left untouched.
KeychainStatus InMemoryKeychainBackend::copyData(const KeychainQuery& query, std::string* data) {
    std::lock_guard lock(mutex_);
    if (!available_) {
        return KeychainStatus::notAvailable;
    }
    auto found = items_.find(keyOf(query));
    if (found == items_.end()) {
        return KeychainStatus::itemNotFound;
    }
    if (locked_) {
        return KeychainStatus::interactionNotAllowed;
    }
    *data = found->second;
    return KeychainStatus::success;
}

// stores_ counts every call, refused ones included, and the label is ignored. storeStatus_ is
// checked after availability and locking, so those two statuses take precedence over it.
KeychainStatus InMemoryKeychainBackend::store(const KeychainQuery& query, std::string_view data,
                                              std::string_view) {
    std::lock_guard lock(mutex_);
    ++stores_;
    if (!available_) {
        return KeychainStatus::notAvailable;
    }
    if (locked_) {
        return KeychainStatus::interactionNotAllowed;
    }
    if (storeStatus_ != KeychainStatus::success) {
        return storeStatus_;
    }
    items_[keyOf(query)] = std::string(data);
    return KeychainStatus::success;
}

KeychainStatus InMemoryKeychainBackend::remove(const KeychainQuery& query) {
    std::lock_guard lock(mutex_);
    if (!available_) {
        return KeychainStatus::notAvailable;
    }
    // An item that exists is erased and gives success; otherwise the result is itemNotFound, even
    // when locked.
    return items_.erase(keyOf(query)) > 0 ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void InMemoryKeychainBackend::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void InMemoryKeychainBackend::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void InMemoryKeychainBackend::setStoreStatus(KeychainStatus status) {
    std::lock_guard lock(mutex_);
    storeStatus_ = status;
}

// item and putItem ignore every switch, so tests can check and seed state whatever the simulated
// failures.
std::optional<std::string> InMemoryKeychainBackend::item(const KeychainQuery& query) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(keyOf(query));
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void InMemoryKeychainBackend::putItem(const KeychainQuery& query, std::string data) {
    std::lock_guard lock(mutex_);
    items_[keyOf(query)] = std::move(data);
}

std::size_t InMemoryKeychainBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

int InMemoryKeychainBackend::storeCount() const {
    std::lock_guard lock(mutex_);
    return stores_;
}

}  // namespace quorvane
