#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NotificationCenter.hpp"

namespace quorvane {

// The names the application and the extension signal each other with.
inline constexpr const char* kWriteRequestNotification = "app.quorvane.write-request";
inline constexpr const char* kCacheUpdatedNotification = "app.quorvane.cache-updated";
inline constexpr const char* kDataUpdatedNotification = "quorvane.data.updated";

// This process's notify center: notification files in the shared container.
NotificationCenter& darwinNotifyCenter();

// Posts a name on this process's center; both deliverables post, only the
// application observes.
bool postDarwinNotification(std::string_view name);

// The one callback any center is given. The observer pointer is the registry
// that asked for the name; it fires that registry.
void darwinNotificationCallback(NotificationCenter* center, const void* observer, const char* name,
                                const void* object, const void* userInfo);

// The process-wide registry of notification callbacks: any number of
// callbacks per name while the center sees one observer per name.
//
// A removed callback is never started again, and a removal made on another
// thread than a running delivery waits for that callback to return, so an
// owner may be destroyed as soon as its removal returns. A callback may add
// or remove callbacks, itself included; it must not wait for a thread that is
// removing it.
class NotificationToken {
  public:
    using Callback = std::function<void()>;

    static NotificationToken& shared();

    explicit NotificationToken(NotificationCenter& center);
    NotificationToken(const NotificationToken&) = delete;
    NotificationToken& operator=(const NotificationToken&) = delete;

    NotificationCenter& center() const { return center_; }

    // What is registered: the names with callbacks, and the ids under one name.
    std::vector<std::string> names() const;
    std::vector<std::string> ids(const std::string& name) const;

    // True when the name had no callback before. An id already registered
    // under the name has its callback replaced.
    bool add(const std::string& name, const std::string& id, Callback callback);
    // Calls every callback of the name, outside the lock, in no set order.
    void fire(const std::string& name);
    // True when the name has no callback left; a name or id that is not
    // registered changes nothing and gives false.
    bool remove(const std::string& name, const std::string& id);

    // Registering and removing with the center's observer kept in step: the
    // name is watched exactly while it has callbacks, however registrations and
    // removals from different threads interleave. Nothing when the center
    // refused the name.
    std::optional<std::string> addObserver(const std::string& name, Callback callback);
    void removeObserver(const std::string& name, const std::string& id);

  private:
    struct Entry;

    // Takes the entry out of the dictionary; `emptied` tells whether it was
    // the name's last.
    std::shared_ptr<Entry> detach(const std::string& name, const std::string& id, bool& emptied);
    static void retire(const std::shared_ptr<Entry>& entry);

    NotificationCenter& center_;
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, std::shared_ptr<Entry>>> callbacks_;
    // Serialises "change the dictionary, then the center's observer" so the
    // two never disagree. Never held while a callback runs.
    std::mutex registrationLock_;
};

// What the popover holds to observe names: at most one registration per name.
class NotificationObserving {
  public:
    virtual ~NotificationObserving() = default;
    virtual void observe(const std::string& name, std::function<void()> handler) = 0;
    virtual void removeObserver(const std::string& name) = 0;
};

// Keeps one registration per name for its owner and removes all of them when
// destroyed. The registry holds the handlers only weakly: once a name is
// removed, or the observer is gone, no delivery reaches its handler.
class DarwinNotificationObserver final : public NotificationObserving {
  public:
    DarwinNotificationObserver();
    explicit DarwinNotificationObserver(NotificationToken& registry);
    ~DarwinNotificationObserver() override;
    DarwinNotificationObserver(const DarwinNotificationObserver&) = delete;
    DarwinNotificationObserver& operator=(const DarwinNotificationObserver&) = delete;

    void observe(const std::string& name, std::function<void()> handler) override;
    void removeObserver(const std::string& name) override;

    // The registration id held for a name, if any.
    std::optional<std::string> token(const std::string& name) const;

  private:
    struct Registration {
        std::string id;
        std::shared_ptr<std::function<void()>> handler;
    };

    NotificationToken& registry_;
    mutable std::mutex lock_;
    std::map<std::string, Registration> tokensByName_;
};

}  // namespace quorvane
