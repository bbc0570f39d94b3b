/*
 * Routes named cross-process notifications to in-process callbacks through one file-based notify
 * center per process, a registry that keeps many callbacks per name behind a single center
 * observer, and a per-owner wrapper that holds one registration per name. A post arrives at
 * darwinNotificationCallback, which fires the registry passed as observer. fire copies that name's
 * entries under lock_ and runs each one under its own recursive mutex. addObserver and
 * removeObserver take registrationLock_ before lock_, so the center watches a name from its first
 * callback until its last. A removal marks its entry only after taking that entry's calling lock,
 * so an owner may be destroyed once the removal returns.
 */
#include "Storage/DarwinNotifications.hpp"

#include <exception>
#include <utility>

#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Platform/Uuid.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

namespace {

// Built on first use and shared by every log line in this file.
const Logger& logger() {
    static const Logger log("Notifications");
    return log;
}

}  // namespace

// One registered callback, shared between the registry map and any fire in progress, so taking it
// out of the map does not destroy it while it may still be running.
struct NotificationToken::Entry {
    explicit Entry(Callback cb) : callback(std::move(cb)) {}

    Callback callback;
    // Held while the callback runs; recursive so that the callback may remove
    // itself or fire its own name on the same thread.
    std::recursive_mutex calling;
    // Set by retire under calling, and fire checks it under the same lock, so once it is set the
    // callback is never started again.
    bool removed = false;
};

// Allocated once and never deleted, so it stays usable during static destruction; without a shared
// container it is given an empty path.
NotificationCenter& darwinNotifyCenter() {
    static NotificationCenter* center = [] {
        const auto& container = AppGroupManager::shared().containerURL();
        return new InotifyNotificationCenter(container
                                                 ? InotifyNotificationCenter::directoryInContainer(*container)
                                                 : std::filesystem::path());
    }();
    return *center;
}

bool postDarwinNotification(std::string_view name) {
    return darwinNotifyCenter().post(name);
}

void darwinNotificationCallback(NotificationCenter*, const void* observer, const char* name, const void*,
                                const void*) {
    // A delivery without a name has nothing to fire.
    if (name == nullptr) {
        return;
    }
    // Every name is registered with a registry as its observer; in the
    // application that is always the shared one.
    auto* registry = observer != nullptr ? static_cast<NotificationToken*>(const_cast<void*>(observer))
                                         : &NotificationToken::shared();
    registry->fire(name);
}

NotificationToken& NotificationToken::shared() {
    // First use of the registry also creates the center; like the center, it is never deleted.
    static NotificationToken* instance = new NotificationToken(darwinNotifyCenter());
    return *instance;
}

NotificationToken::NotificationToken(NotificationCenter& center) : center_(center) {}

// Names come out in the map's sorted order, and a name is listed only while it has an id, because
// detach erases a name once its last id goes.
std::vector<std::string> NotificationToken::names() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> result;
    for (const auto& [name, entries] : callbacks_) {
        result.push_back(name);
    }
    return result;
}

// Gives an empty list for an unknown name.
std::vector<std::string> NotificationToken::ids(const std::string& name) const {
    std::lock_guard lock(lock_);
    std::vector<std::string> result;
    if (auto it = callbacks_.find(name); it != callbacks_.end()) {
        for (const auto& [id, entry] : it->second) {
            result.push_back(id);
        }
    }
    return result;
}

// The new entry is swapped in under lock_, but the old one is retired only after lock_ is
// released, because retire can wait for that callback and the callback may need lock_. first is
// read before the id slot is created, so re-adding an id under an existing name gives false.
bool NotificationToken::add(const std::string& name, const std::string& id, Callback callback) {
    std::shared_ptr<Entry> replaced;
    bool first;
    {
        std::lock_guard lock(lock_);
        auto& entries = callbacks_[name];
        first = entries.empty();
        auto& slot = entries[id];
        replaced = std::exchange(slot, std::make_shared<Entry>(std::move(callback)));
    }
    if (replaced) {
        retire(replaced);
    }
    return first;
}

// The shared_ptrs are copied out under lock_ and called with lock_ released, so a callback can
// add, remove or fire without deadlock, and an entry removed meanwhile stays alive until this loop
// ends.
void NotificationToken::fire(const std::string& name) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(lock_);
        if (auto it = callbacks_.find(name); it != callbacks_.end()) {
            for (const auto& [id, entry] : it->second) {
                entries.push_back(entry);
            }
        }
    }
    for (const auto& entry : entries) {
        // Taking calling before checking removed makes retire's wait hold: a retire that gets the
        // lock first means this call is skipped, and one that gets it later blocks until this call
        // returns.
        std::lock_guard calling(entry->calling);
        if (entry->removed || !entry->callback) {
            continue;
        }
        // Only std::exception is caught and logged; the loop then goes on to the next entry.
        try {
            entry->callback();
        } catch (const std::exception& error) {
            logger().error("A callback for {} failed: {}", name, error.what());
        }
    }
}

// The entry is moved out before its slot is erased. An unknown name or id returns null, and
// emptied is true only when the name's last id went.
std::shared_ptr<NotificationToken::Entry> NotificationToken::detach(const std::string& name,
                                                                    const std::string& id, bool& emptied) {
    std::lock_guard lock(lock_);
    emptied = false;
    auto it = callbacks_.find(name);
    if (it == callbacks_.end()) {
        return nullptr;
    }
    std::shared_ptr<Entry> entry;
    if (auto found = it->second.find(id); found != it->second.end()) {
        entry = std::move(found->second);
        it->second.erase(found);
    }
    if (it->second.empty()) {
        callbacks_.erase(it);
        emptied = true;
    }
    return entry;
}

// Null does nothing, so callers can pass detach's result unchecked.
void NotificationToken::retire(const std::shared_ptr<Entry>& entry) {
    if (!entry) {
        return;
    }
    // Waits for a call under way on another thread; on the calling thread
    // itself the lock is already ours.
    std::lock_guard calling(entry->calling);
    entry->removed = true;
}

// Leaves the center untouched; only removeObserver also stops the center's observer.
bool NotificationToken::remove(const std::string& name, const std::string& id) {
    bool emptied = false;
    auto entry = detach(name, id, emptied);
    retire(entry);
    return emptied;
}

// An invalid name is refused before anything is registered. The center is asked to observe only
// when add reports the name's first callback. If it refuses, the entry is detached again while
// registrationLock_ is still held, and it is retired only after that lock is released.
std::optional<std::string> NotificationToken::addObserver(const std::string& name, Callback callback) {
    if (!NotificationCenter::isValidName(name)) {
        logger().error("Refused to observe a notification whose name is not a plain name");
        return std::nullopt;
    }
    // A fresh UUID, so add never replaces an existing callback here.
    std::string id = makeUuidString();
    std::shared_ptr<Entry> refused;
    {
        std::lock_guard registration(registrationLock_);
        if (add(name, id, std::move(callback)) &&
            !center_.addObserver(this, darwinNotificationCallback, name)) {
            bool emptied = false;
            refused = detach(name, id, emptied);
        }
    }
    if (refused) {
        retire(refused);
        return std::nullopt;
    }
    return id;
}

// detach and the center's removal happen together under registrationLock_, so no addObserver can
// slip in between them. Retiring can wait for a running callback, so it is done after that lock is
// released.
void NotificationToken::removeObserver(const std::string& name, const std::string& id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard registration(registrationLock_);
        bool emptied = false;
        entry = detach(name, id, emptied);
        if (emptied) {
            center_.removeObserver(this, name);
        }
    }
    retire(entry);
}

DarwinNotificationObserver::DarwinNotificationObserver()
    : DarwinNotificationObserver(NotificationToken::shared()) {}

DarwinNotificationObserver::DarwinNotificationObserver(NotificationToken& registry) : registry_(registry) {}

// The map is swapped out under lock_ and the registrations are removed without it, since
// removeObserver may wait for a running handler that could call observe and need lock_.
DarwinNotificationObserver::~DarwinNotificationObserver() {
    std::map<std::string, Registration> taken;
    {
        std::lock_guard lock(lock_);
        taken.swap(tokensByName_);
    }
    for (const auto& [name, registration] : taken) {
        registry_.removeObserver(name, registration.id);
    }
}

// The handler's only strong owner is the Registration kept in tokensByName_. The registry's lambda
// holds a weak_ptr, so dropping the Registration stops delivery even before the registry forgets
// the id.
void DarwinNotificationObserver::observe(const std::string& name, std::function<void()> handler) {
    removeObserver(name);
    auto owned = std::make_shared<std::function<void()>>(std::move(handler));
    std::weak_ptr<std::function<void()>> weak = owned;
    auto id = registry_.addObserver(name, [weak] {
        if (auto handler = weak.lock(); handler && *handler) {
            (*handler)();
        }
    });
    // A refused name leaves nothing registered, because the earlier registration was already
    // removed above.
    if (!id) {
        return;
    }
    // Two observes of one name racing each other: the later one stays and the
    // displaced registration is removed rather than left behind.
    std::optional<Registration> displaced;
    {
        std::lock_guard lock(lock_);
        // operator[] creates an empty slot when none exists; a non-empty id means another observe
        // registered this name in the meantime.
        auto& slot = tokensByName_[name];
        if (!slot.id.empty()) {
            displaced = std::move(slot);
        }
        slot = Registration{*id, std::move(owned)};
    }
    if (displaced) {
        registry_.removeObserver(name, displaced->id);
    }
}

// An unknown name does nothing; the registry is called outside lock_.
void DarwinNotificationObserver::removeObserver(const std::string& name) {
    std::optional<Registration> taken;
    {
        std::lock_guard lock(lock_);
        if (auto it = tokensByName_.find(name); it != tokensByName_.end()) {
            taken = std::move(it->second);
            tokensByName_.erase(it);
        }
    }
    if (taken) {
        registry_.removeObserver(name, taken->id);
    }
}

std::optional<std::string> DarwinNotificationObserver::token(const std::string& name) const {
    std::lock_guard lock(lock_);
    if (auto it = tokensByName_.find(name); it != tokensByName_.end()) {
        return it->second.id;
    }
    return std::nullopt;
}

}  // namespace quorvane
