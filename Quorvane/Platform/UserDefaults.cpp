/*
 * Keeps preferences in memory under one mutex, in two maps by value type. Each setter erases the
 * key from the other map first, so a key holds one type at a time, and reading it as the other
 * type gives false or nothing.
 */
#include "Platform/UserDefaults.hpp"

namespace quorvane {

bool InMemoryUserDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = bools_.find(key);
    return found != bools_.end() && found->second;
}

void InMemoryUserDefaults::setBool(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    // Dropping any string under this key keeps the key in one map only.
    strings_.erase(std::string(key));
    bools_[std::string(key)] = value;
}

std::optional<std::string> InMemoryUserDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = strings_.find(key);
    if (found == strings_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void InMemoryUserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    bools_.erase(std::string(key));
    strings_[std::string(key)] = std::string(value);
}

void InMemoryUserDefaults::removeKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    bools_.erase(std::string(key));
    strings_.erase(std::string(key));
}

}  // namespace quorvane
