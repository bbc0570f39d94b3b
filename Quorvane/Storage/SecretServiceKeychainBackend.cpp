#include "Storage/SecretServiceKeychainBackend.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(QUORVANE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvane {

namespace {

// The Secret Service client (libsecret and the GLib stack under it) is loaded
// when a keychain operation first needs it, not at every start: the browser
// starts the extension for each one-shot message, and most never touch the
// keychain. The declarations come from libsecret's headers; the calls go
// through these pointers. Without the library every operation answers as it
// does without a Secret Service.
struct SecretLibrary {
#define QUORVANE_SECRET_FUNCTIONS(X)    \
    X(secret_service_get_type)          \
    X(secret_service_open_sync)         \
    X(secret_collection_for_alias_sync) \
    X(secret_collection_get_locked)     \
    X(secret_service_search_sync)       \
    X(secret_item_get_secret)           \
    X(secret_value_get)                 \
    X(secret_value_new)                 \
    X(secret_value_unref)               \
    X(secret_service_store_sync)        \
    X(secret_service_clear_sync)        \
    X(secret_error_get_quark)           \
    X(g_error_free)                     \
    X(g_object_unref)                   \
    X(g_hash_table_new)                 \
    X(g_hash_table_insert)              \
    X(g_hash_table_unref)               \
    X(g_str_hash)                       \
    X(g_str_equal)                      \
    X(g_list_free_full)                 \
    X(g_cancellable_new)                \
    X(g_cancellable_cancel)             \
    X(g_cancellable_is_cancelled)       \
    X(g_dbus_error_quark)               \
    X(g_io_error_quark)                 \
    X(g_dbus_proxy_get_object_path)
#define QUORVANE_DECLARE(name) decltype(&::name) name = nullptr;
    QUORVANE_SECRET_FUNCTIONS(QUORVANE_DECLARE)
#undef QUORVANE_DECLARE

    // The loaded library, or nullptr when it or one of its functions is missing.
    static const SecretLibrary* get() {
        static const SecretLibrary* library = load();
        return library;
    }

  private:
    static const SecretLibrary* load() {
        // Never unloaded: GLib cannot be, and the handle lives as long as the process.
        void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return nullptr;
        }
        auto* library = new SecretLibrary();
        bool complete = true;
        // The GLib functions resolve through libsecret's own dependencies.
#define QUORVANE_RESOLVE(name)                                                         \
    library->name = reinterpret_cast<decltype(library->name)>(::dlsym(handle, #name)); \
    complete = complete && library->name != nullptr;
        QUORVANE_SECRET_FUNCTIONS(QUORVANE_RESOLVE)
#undef QUORVANE_RESOLVE
        if (!complete) {
            delete library;
            return nullptr;
        }
        return library;
    }
#undef QUORVANE_SECRET_FUNCTIONS
};

// Only inside State::run, which has made sure the library is loaded.
const SecretLibrary& lib() {
    return *SecretLibrary::get();
}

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

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) {
            lib().g_error_free(error);
        }
    }
};

KeychainStatus statusOf(const GError* error) {
    if (error == nullptr) {
        return KeychainStatus::internalError;
    }
    if (error->domain == lib().secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::interactionNotAllowed;
    }
    if (error->domain == lib().g_dbus_error_quark() || error->domain == lib().g_io_error_quark()) {
        return KeychainStatus::notAvailable;
    }
    return KeychainStatus::internalError;
}

// Cancels an operation's GCancellable once its time is up: whatever round
// trip it is in then (connecting, starting the service, a call) ends at once.
class Deadline {
  public:
    explicit Deadline(std::chrono::steady_clock::time_point at)
        : cancellable_(lib().g_cancellable_new()), thread_([this, at] { cancelAt(at); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_one();
        thread_.join();
        lib().g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return lib().g_cancellable_is_cancelled(cancellable_); }

  private:
    void cancelAt(std::chrono::steady_clock::time_point at) {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, at, [this] { return finished_; })) {
            lib().g_cancellable_cancel(cancellable_);
        }
    }

    GCancellable* const cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

// The attribute table points into the query; it must not outlive it.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const KeychainQuery& query)
        : table(lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal)) {
        lib().g_hash_table_insert(table, const_cast<char*>("service"),
                                  const_cast<char*>(query.service.c_str()));
        lib().g_hash_table_insert(table, const_cast<char*>("account"),
                                  const_cast<char*>(query.account.c_str()));
        if (query.accessGroup) {
            lib().g_hash_table_insert(table, const_cast<char*>("accessGroup"),
                                      const_cast<char*>(query.accessGroup->c_str()));
        }
    }
    ~Attributes() { lib().g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// The default collection when it exists and is unlocked; creating or unlocking
// one would prompt the user.
KeychainStatus defaultCollection(SecretService* service, GCancellable* cancellable,
                                 SecretCollection** collection) {
    GErrorHolder holder;
    *collection = lib().secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, cancellable, &holder.error);
    if (*collection == nullptr) {
        return holder.error != nullptr ? statusOf(holder.error) : KeychainStatus::notAvailable;
    }
    if (lib().secret_collection_get_locked(*collection)) {
        lib().g_object_unref(*collection);
        *collection = nullptr;
        return KeychainStatus::interactionNotAllowed;
    }
    return KeychainStatus::success;
}

// Takes `mutex` by `deadline`. The timed lock is pthread_mutex_clocklock,
// which ThreadSanitizer does not intercept, though it sees the unlock; in that
// build the lock is told to it, or what one operation hands the next under
// the mutex would look raced.
std::unique_lock<std::timed_mutex> lockBy(std::timed_mutex& mutex,
                                          std::chrono::steady_clock::time_point deadline) {
#if defined(QUORVANE_TSAN)
    __tsan_mutex_pre_lock(mutex.native_handle(), __tsan_mutex_try_lock);
#endif
    std::unique_lock lock(mutex, deadline);
#if defined(QUORVANE_TSAN)
    __tsan_mutex_post_lock(mutex.native_handle(),
                           __tsan_mutex_try_lock | (lock.owns_lock() ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
    return lock;
}

}  // namespace

// One service (its proxy on the session bus, with its open session) serves
// every operation, one operation at a time. A failure that may mean the
// service went away or hangs lets a later operation open it anew.
struct SecretServiceKeychainBackend::State {
    const Clock& clock;
    std::timed_mutex mutex;
    std::optional<Clock::MonotonicTime> unavailableUntil;
    SecretService* service = nullptr;

    explicit State(const Clock& clock) : clock(clock) {}
    ~State() { dropService(); }

    template <typename Body>
    KeychainStatus run(Body&& body);

  private:
    SecretService* openService(GCancellable* cancellable) {
        if (service == nullptr) {
            GErrorHolder holder;
            // A service of our own rather than libsecret's shared one, so that
            // a service that failed is never handed out again.
            service = lib().secret_service_open_sync(lib().secret_service_get_type(), nullptr,
                                                     SECRET_SERVICE_OPEN_SESSION, cancellable, &holder.error);
        }
        return service;
    }
    void dropService() {
        if (service != nullptr) {
            lib().g_object_unref(service);
            service = nullptr;
        }
    }
};

// Runs `body` with the service within the operation's time; notAvailable when
// no service answers in time, or while a timeout is recent.
template <typename Body>
KeychainStatus SecretServiceKeychainBackend::State::run(Body&& body) {
    if (SecretLibrary::get() == nullptr) {
        return KeychainStatus::notAvailable;
    }
    // Waiting for another thread's operation counts against this one's time.
    const auto deadline = std::chrono::steady_clock::now() + kOperationLimit;
    std::unique_lock lock = lockBy(mutex, deadline);
    if (!lock.owns_lock()) {
        return KeychainStatus::notAvailable;
    }
    if (unavailableUntil) {
        if (clock.monotonicNow() < *unavailableUntil) {
            return KeychainStatus::notAvailable;
        }
        unavailableUntil.reset();
    }
    Deadline timer(deadline);
    KeychainStatus status = KeychainStatus::notAvailable;
    if (SecretService* opened = openService(timer.cancellable())) {
        status = body(opened, timer.cancellable());
    }
    if (status == KeychainStatus::success) {
        return status;
    }
    if (timer.expired()) {
        unavailableUntil = clock.monotonicNow() + kUnavailableAfterTimeout;
        dropService();
        return KeychainStatus::notAvailable;
    }
    if (status == KeychainStatus::notAvailable || status == KeychainStatus::internalError) {
        dropService();
    }
    return status;
}

SecretServiceKeychainBackend::SecretServiceKeychainBackend(const Clock& clock)
    : state_(std::make_unique<State>(clock)) {}

SecretServiceKeychainBackend::~SecretServiceKeychainBackend() = default;

KeychainStatus SecretServiceKeychainBackend::copyData(const KeychainQuery& query, std::string* data) {
    return state_->run([&](SecretService* service, GCancellable* cancellable) {
        Attributes attributes(query);
        GErrorHolder holder;
        // Without SECRET_SEARCH_UNLOCK a locked item comes back without its
        // secret instead of raising an unlock prompt.
        GList* items =
            lib().secret_service_search_sync(service, schemaFor(query.store), attributes.table,
                                             SECRET_SEARCH_LOAD_SECRETS, cancellable, &holder.error);
        if (holder.error != nullptr) {
            return statusOf(holder.error);
        }
        if (items == nullptr) {
            return KeychainStatus::itemNotFound;
        }
        KeychainStatus status = KeychainStatus::interactionNotAllowed;
        if (SecretValue* value = lib().secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
            gsize length = 0;
            const gchar* bytes = lib().secret_value_get(value, &length);
            data->assign(bytes, length);
            lib().secret_value_unref(value);
            status = KeychainStatus::success;
        }
        lib().g_list_free_full(items, lib().g_object_unref);
        return status;
    });
}

KeychainStatus SecretServiceKeychainBackend::store(const KeychainQuery& query, std::string_view data,
                                                   std::string_view label) {
    return state_->run([&](SecretService* service, GCancellable* cancellable) {
        SecretCollection* collection = nullptr;
        const KeychainStatus status = defaultCollection(service, cancellable, &collection);
        if (status != KeychainStatus::success) {
            return status;
        }
        Attributes attributes(query);
        const std::string labelText(label);
        SecretValue* value =
            lib().secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        GErrorHolder holder;
        // Stores over an item with the same attributes: the item is replaced whole.
        const gboolean stored = lib().secret_service_store_sync(
            service, schemaFor(query.store), attributes.table,
            lib().g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection)), labelText.c_str(),
            value, cancellable, &holder.error);
        lib().secret_value_unref(value);
        lib().g_object_unref(collection);
        return stored ? KeychainStatus::success : statusOf(holder.error);
    });
}

KeychainStatus SecretServiceKeychainBackend::remove(const KeychainQuery& query) {
    return state_->run([&](SecretService* service, GCancellable* cancellable) {
        Attributes attributes(query);
        GErrorHolder holder;
        if (lib().secret_service_clear_sync(service, schemaFor(query.store), attributes.table, cancellable,
                                            &holder.error)) {
            return KeychainStatus::success;
        }
        return holder.error != nullptr ? statusOf(holder.error) : KeychainStatus::itemNotFound;
    });
}

bool SecretServiceKeychainBackend::serviceAnswers() {
    SecretServiceKeychainBackend backend;
    return backend.state_->run([](SecretService* service, GCancellable* cancellable) {
        SecretCollection* collection = nullptr;
        const KeychainStatus status = defaultCollection(service, cancellable, &collection);
        if (collection != nullptr) {
            lib().g_object_unref(collection);
        }
        return status;
    }) == KeychainStatus::success;
}

}  // namespace quorvane
