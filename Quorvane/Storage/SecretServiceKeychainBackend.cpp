#include "Storage/SecretServiceKeychainBackend.hpp"

#include <libsecret/secret.h>

#include <cstring>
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

// Runs `body` with the process's Secret Service connection, one operation at
// a time; notAvailable when no service answers.
template <typename Body>
KeychainStatus withService(Body&& body) {
    std::lock_guard lock(serviceMutex());
    GErrorHolder holder;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
    if (service == nullptr) {
        return KeychainStatus::notAvailable;
    }
    const KeychainStatus status = body(service);
    g_object_unref(service);
    return status;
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
    return withService([&](SecretService* service) {
        Attributes attributes(query);
        GErrorHolder holder;
        // Without SECRET_SEARCH_UNLOCK a locked item comes back without its
        // secret instead of raising an unlock prompt.
        GList* items = secret_service_search_sync(service, schemaFor(query.store), attributes.table,
                                                  SECRET_SEARCH_LOAD_SECRETS, nullptr, &holder.error);
        if (holder.error != nullptr) {
            return statusOf(holder.error);
        }
        if (items == nullptr) {
            return KeychainStatus::itemNotFound;
        }
        KeychainStatus status = KeychainStatus::interactionNotAllowed;
        if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            data->assign(bytes, length);
            secret_value_unref(value);
            status = KeychainStatus::success;
        }
        g_list_free_full(items, g_object_unref);
        return status;
    });
}

KeychainStatus SecretServiceKeychainBackend::store(const KeychainQuery& query, std::string_view data,
                                                   std::string_view label) {
    return withService([&](SecretService* service) {
        SecretCollection* collection = nullptr;
        const KeychainStatus status = defaultCollection(service, &collection);
        if (status != KeychainStatus::success) {
            return status;
        }
        Attributes attributes(query);
        const std::string labelText(label);
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        GErrorHolder holder;
        // Stores over an item with the same attributes: the item is replaced whole.
        const gboolean stored =
            secret_service_store_sync(service, schemaFor(query.store), attributes.table,
                                      g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)),
                                      labelText.c_str(), value, nullptr, &holder.error);
        secret_value_unref(value);
        g_object_unref(collection);
        return stored ? KeychainStatus::success : statusOf(holder.error);
    });
}

KeychainStatus SecretServiceKeychainBackend::remove(const KeychainQuery& query) {
    return withService([&](SecretService* service) {
        Attributes attributes(query);
        GErrorHolder holder;
        if (secret_service_clear_sync(service, schemaFor(query.store), attributes.table, nullptr,
                                      &holder.error)) {
            return KeychainStatus::success;
        }
        return holder.error != nullptr ? statusOf(holder.error) : KeychainStatus::itemNotFound;
    });
}

bool SecretServiceKeychainBackend::serviceAnswers() {
    return withService([](SecretService* service) {
               SecretCollection* collection = nullptr;
               const KeychainStatus status = defaultCollection(service, &collection);
               if (collection != nullptr) {
                   g_object_unref(collection);
               }
               return status;
           }) == KeychainStatus::success;
}

}  // namespace quorvane
