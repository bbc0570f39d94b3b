#include "Storage/SecretServiceKeychainBackend.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace quorvane {

namespace {

SecretSchema makeSchema(const char* name) {
    SecretSchema schema;
    std::memset(&schema, 0, sizeof schema);
    schema.name = name;
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

const SecretSchema* schemaFor(KeychainStore store) {
    static const SecretSchema current = makeSchema("app.quorvane.Quorvane.Item");
    static const SecretSchema legacy = makeSchema("app.quorvane.Quorvane.LegacyItem");
    return store == KeychainStore::legacy ? &legacy : &current;
}

// libsecret's connection is shared by the process; one operation at a time.
std::mutex& serviceMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

KeychainStatus statusOf(const GError* error) {
    if (error == nullptr) {
        return KeychainStatus::internalError;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::interactionNotAllowed;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        return KeychainStatus::notAvailable;
    }
    return KeychainStatus::internalError;
}

using ServicePtr = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

ServicePtr connect(KeychainStatus* status) {
    GErrorHolder holder;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
    if (service == nullptr) {
        *status = KeychainStatus::notAvailable;
    }
    return ServicePtr(service, &g_object_unref);
}

// The attribute table points into the query; it must not outlive it.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const KeychainQuery& query) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
        if (query.accessGroup) {
            g_hash_table_insert(table, const_cast<char*>("accessGroup"),
                                const_cast<char*>(query.accessGroup->c_str()));
        }
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// The default collection when it exists and is unlocked; creating or unlocking
// one would prompt the user.
KeychainStatus defaultCollection(SecretService* service, SecretCollection** collection) {
    GErrorHolder holder;
    *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                   nullptr, &holder.error);
    if (*collection == nullptr) {
        return holder.error != nullptr ? statusOf(holder.error) : KeychainStatus::notAvailable;
    }
    if (secret_collection_get_locked(*collection)) {
        g_object_unref(*collection);
        *collection = nullptr;
        return KeychainStatus::interactionNotAllowed;
    }
    return KeychainStatus::success;
}

}  // namespace

KeychainStatus SecretServiceKeychainBackend::copyData(const KeychainQuery& query, std::string* data) {
    std::lock_guard lock(serviceMutex());
    KeychainStatus status = KeychainStatus::success;
    auto service = connect(&status);
    if (!service) {
        return status;
    }
    Attributes attributes(query);
    GErrorHolder holder;
    // Without SECRET_SEARCH_UNLOCK a locked item comes back without its secret
    // instead of raising an unlock prompt.
    GList* items = secret_service_search_sync(service.get(), schemaFor(query.store), attributes.table,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &holder.error);
    if (holder.error != nullptr) {
        return statusOf(holder.error);
    }
    if (items == nullptr) {
        return KeychainStatus::itemNotFound;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
        status = KeychainStatus::interactionNotAllowed;
    } else {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        data->assign(bytes, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return status;
}

KeychainStatus SecretServiceKeychainBackend::store(const KeychainQuery& query, std::string_view data,
                                                   std::string_view label) {
    std::lock_guard lock(serviceMutex());
    KeychainStatus status = KeychainStatus::success;
    auto service = connect(&status);
    if (!service) {
        return status;
    }
    SecretCollection* collection = nullptr;
    status = defaultCollection(service.get(), &collection);
    if (status != KeychainStatus::success) {
        return status;
    }
    Attributes attributes(query);
    const std::string labelText(label);
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GErrorHolder holder;
    // Stores over an item with the same attributes: the item is replaced whole.
    const gboolean stored = secret_service_store_sync(service.get(), schemaFor(query.store), attributes.table,
                                                      g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)),
                                                      labelText.c_str(), value, nullptr, &holder.error);
    secret_value_unref(value);
    g_object_unref(collection);
    return stored ? KeychainStatus::success : statusOf(holder.error);
}

KeychainStatus SecretServiceKeychainBackend::remove(const KeychainQuery& query) {
    std::lock_guard lock(serviceMutex());
    KeychainStatus status = KeychainStatus::success;
    auto service = connect(&status);
    if (!service) {
        return status;
    }
    Attributes attributes(query);
    GErrorHolder holder;
    const gboolean removed = secret_service_clear_sync(service.get(), schemaFor(query.store),
                                                       attributes.table, nullptr, &holder.error);
    if (removed) {
        return KeychainStatus::success;
    }
    return holder.error != nullptr ? statusOf(holder.error) : KeychainStatus::itemNotFound;
}

bool SecretServiceKeychainBackend::serviceAnswers() {
    std::lock_guard lock(serviceMutex());
    KeychainStatus status = KeychainStatus::success;
    auto service = connect(&status);
    if (!service) {
        return false;
    }
    SecretCollection* collection = nullptr;
    if (defaultCollection(service.get(), &collection) != KeychainStatus::success) {
        return false;
    }
    g_object_unref(collection);
    return true;
}

}  // namespace quorvane
