// The scripts' stored values: "storageGet", "storageSet", "storageRemove" and
// "storageClear", and the settings' tokens, which live in the keychain.

#include <array>
#include <mutex>

#include "Storage/DarwinNotifications.hpp"
#include "Storage/KeychainManager.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane {

namespace {

// The three fields moveTokensToKeychain lifts out of the "cloudSync" settings, in the order they
// are searched.
constexpr std::array<std::string_view, 3> kTokenKeys = {"accessToken", "refreshToken", "tokenExpiry"};

// "keys" as one key or an array of keys; anything else is no usable parameter.
std::optional<std::vector<std::string>> keysParameter(const json::object& message) {
    const json::value* keys = jsonField(message, "keys");
    // A string becomes a one-element list; anything else goes through jsonStringArray, whose
    // nothing means the parameter is absent or unusable.
    if (auto single = jsonString(keys)) {
        return std::vector<std::string>{std::move(*single)};
    }
    return jsonStringArray(keys);
}

json::object successReply(json::object oldValues) {
    return json::object{{"success", true}, {"oldValues", std::move(oldValues)}};
}

}  // namespace

void SafariWebExtensionHandler::useNotificationCenter(NotificationCenter& center) {
    // Only the pointer is kept, so the center must outlive this handler; until one is set, post
    // uses darwinNotifyCenter.
    notificationCenter_ = &center;
}

void SafariWebExtensionHandler::post(std::string_view name) {
    NotificationCenter& center = notificationCenter_ != nullptr ? *notificationCenter_ : darwinNotifyCenter();
    center.post(name);
}

void SafariWebExtensionHandler::postDataUpdated() {
    post(kDataUpdatedNotification);
}

void SafariWebExtensionHandler::mergeTokens(json::object& settings) {
    KeychainManager::mergeOAuthTokens(settings);
}

std::optional<json::object> SafariWebExtensionHandler::moveTokensToKeychain(json::object cloudSync) {
    bool anyKey = false;
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    std::optional<double> tokenExpiry;
    // Every token key found is erased whatever its type; a value of the wrong type is read as
    // absent but still counts for anyKey.
    for (std::string_view key : kTokenKeys) {
        auto found = cloudSync.find(key);
        if (found == cloudSync.end()) {
            continue;
        }
        anyKey = true;
        if (key == "accessToken") {
            accessToken = jsonString(&found->value());
        } else if (key == "refreshToken") {
            refreshToken = jsonString(&found->value());
        } else {
            tokenExpiry = jsonNumber(&found->value());
        }
        cloudSync.erase(found);
    }
    // The settings go to the file only once the keychain holds what they
    // carried: a token that could not be stored is neither lost nor kept in
    // the clear, and a token that could not be deleted would come back.
    if (accessToken || refreshToken || tokenExpiry) {
        // Any usable value is saved, absent ones passed as nothing; keys present with none usable,
        // for example {"accessToken": null}, delete the keychain tokens instead, and with no token
        // key at all the keychain is left alone.
        if (!KeychainManager::saveOAuthTokens(accessToken, refreshToken, tokenExpiry)) {
            return std::nullopt;
        }
    } else if (anyKey && !KeychainManager::deleteOAuthTokens()) {
        return std::nullopt;
    }
    return cloudSync;
}

void SafariWebExtensionHandler::writeStorageItems(const json::object& items, StorageOutcome& outcome) {
    for (const auto& item : items) {
        const std::string_view key = item.key();
        // Unusable keys are skipped silently and set no failure flag.
        if (!AppGroupManager::isUsableStorageKey(key)) {
            continue;
        }
        json::value value = item.value();
        // Only a settings object holding a cloudSync object is rewritten; any other settings value
        // is stored as given.
        if (key == kSettingsKey && value.is_object()) {
            json::object& settings = value.get_object();
            if (const json::object* cloudSync = jsonObject(settings, "cloudSync")) {
                auto withoutTokens = moveTokensToKeychain(*cloudSync);
                // When the keychain refuses, this item is not written at all, so its tokens are
                // never saved in the clear; the other items still are.
                if (!withoutTokens) {
                    outcome.tokenStoreFailed = true;
                    continue;
                }
                settings["cloudSync"] = std::move(*withoutTokens);
            }
        }
        auto result = appGroup_.setStorageValue(AppGroupManager::storageFileName(key), value);
        if (!result.written) {
            outcome.writeFailed = true;
        }
        // The previous value is reported even when the new write failed.
        if (result.previous) {
            outcome.oldValues[key] = std::move(*result.previous);
        }
    }
}

void SafariWebExtensionHandler::removeStorageKeys(const std::vector<std::string>& keys,
                                                  StorageOutcome& outcome) {
    // Without a container nothing is stored, so nothing is left to remove.
    if (!appGroup_.containerURL()) {
        return;
    }
    for (const std::string& key : keys) {
        if (!AppGroupManager::isUsableStorageKey(key)) {
            continue;
        }
        auto result = appGroup_.removeStorageValue(AppGroupManager::storageFileName(key));
        // A failed removal flags writeFailed but the loop goes on, so the remaining keys are still
        // removed.
        if (!result.removed) {
            outcome.writeFailed = true;
        }
        if (result.previous) {
            outcome.oldValues[key] = std::move(*result.previous);
        }
    }
}

void SafariWebExtensionHandler::clearStorage(std::vector<std::string>& keys, StorageOutcome& outcome) {
    // Every stored key is listed into the caller's vector, which storageClear then logs.
    keys = appGroup_.storageKeys();
    removeStorageKeys(keys, outcome);
}

json::object SafariWebExtensionHandler::storageGet(const json::object& message) {
    auto asked = keysParameter(message);
    // Without a usable keys parameter every stored key is read.
    const std::vector<std::string> keys = asked ? std::move(*asked) : appGroup_.storageKeys();
    json::object result;
    // No container gives an empty object, the same reply as no values found.
    if (!appGroup_.containerURL()) {
        return result;
    }
    for (const std::string& key : keys) {
        if (!AppGroupManager::isUsableStorageKey(key)) {
            continue;
        }
        auto value = appGroup_.readJSONValue(AppGroupManager::storageFileName(key));
        // Missing or unreadable files are left out of the result rather than sent as null.
        if (!value) {
            continue;
        }
        if (key == kSettingsKey && value->is_object()) {
            // Tokens are merged into this read copy, so the caller sees the full settings.
            mergeTokens(value->get_object());
        }
        result[key] = std::move(*value);
    }
    return result;
}

// The reply carries the old values as the files held them: the token item is
// not merged in, so no token ever travels back in a reply to a write.
json::object SafariWebExtensionHandler::storageSet(const json::object& message) {
    const json::object* items = jsonObject(message, "items");
    if (items == nullptr) {
        return errorReply("storageSet requires items dict");
    }
    StorageOutcome outcome;
    {
        std::lock_guard lock(storageLock());
        writeStorageItems(*items, outcome);
    }
    // Readers are notified even when a write failed, since earlier items may already be on disk.
    postDataUpdated();
    // A keychain failure is reported ahead of a file write failure when both happen.
    if (outcome.tokenStoreFailed) {
        return errorReply("storageSet: token store failed");
    }
    if (outcome.writeFailed) {
        return errorReply("storageSet: write failed");
    }
    return successReply(std::move(outcome.oldValues));
}

json::object SafariWebExtensionHandler::storageRemove(const json::object& message) {
    auto keys = keysParameter(message);
    // Missing keys, or keys that are neither a string nor a string array, are refused before the
    // lock is taken.
    if (!keys) {
        return errorReply("storageRemove requires keys");
    }
    ClickDiagLog::storageRemove(*keys);
    StorageOutcome outcome;
    {
        std::lock_guard lock(storageLock());
        removeStorageKeys(*keys, outcome);
    }
    postDataUpdated();
    if (outcome.writeFailed) {
        return errorReply("storageRemove: write failed");
    }
    return successReply(std::move(outcome.oldValues));
}

json::object SafariWebExtensionHandler::storageClear(const json::object&) {
    ClickDiagLog::storageClearEnter();
    StorageOutcome outcome;
    std::vector<std::string> keys;
    {
        std::lock_guard lock(storageLock());
        clearStorage(keys, outcome);
    }
    // deleted counts the keys that had a previous value, which can be fewer than the keys listed.
    diagStorageClearDone(outcome.oldValues.size(), keys);
    postDataUpdated();
    if (outcome.writeFailed) {
        return errorReply("storageClear: write failed");
    }
    return successReply(std::move(outcome.oldValues));
}

void SafariWebExtensionHandler::diagStorageClearDone(std::size_t deleted,
                                                     const std::vector<std::string>& keys) {
    // The line is built inside a lambda handed to ClickDiagLog::log; it names the keys but no
    // values.
    ClickDiagLog::log([&] {
        return "storageClear DONE deleted=" + std::to_string(deleted) + " keys=[" +
               ClickDiagLog::joinKeys(keys) + "]; Keychain untouched";
    });
}

}  // namespace quorvane
