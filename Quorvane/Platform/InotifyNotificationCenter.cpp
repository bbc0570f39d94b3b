/*
 * Implements the notification center over inotify. post touches an empty file named after the
 * notification by opening and closing it for writing, and observers are kept in a map from name to
 * observer to callback. The first addObserver creates the inotify descriptor, an eventfd for
 * waking, the directory watch and the delivery thread, all under mutex_, which also guards the
 * observer map and watch_. The thread polls both descriptors and turns close-after-write events
 * for observed names into deliveries. It delivers every observed name when events were lost or the
 * watch went away. Callbacks run outside the lock on a copy of the observers, and the destructor
 * wakes the thread through the eventfd before it ends.
 */
#include "Platform/InotifyNotificationCenter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

const Logger& logger() {
    static const Logger log("Notifications");
    return log;
}

}  // namespace

// A plain file name no longer than NAME_MAX is a single entry in the directory, which is what post
// and the watch rely on.
bool NotificationCenter::isValidName(std::string_view name) {
    return isPlainFileName(name) && name.size() <= NAME_MAX;
}

InotifyNotificationCenter::InotifyNotificationCenter(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

// The eventfd write makes poll in run return, and run exits as soon as the wake descriptor is
// readable. When the last reference goes from inside a callback, the destructor runs on the
// delivery thread itself, and a thread cannot join itself, so it is detached instead.
InotifyNotificationCenter::~InotifyNotificationCenter() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// Every failure is logged and returns false, and nothing is created then. The directory is created
// when missing, so posting works before any process observes.
bool InotifyNotificationCenter::post(std::string_view name) {
    if (!isValidName(name)) {
        logger().error("Refused to post a notification whose name is not a plain name");
        return false;
    }
    if (directory_.empty()) {
        logger().error("Cannot post {}: there is no container", name);
        return false;
    }
    std::string why;
    if (!ensurePrivateDirectory(directory_, &why)) {
        logger().error("Cannot post {}: {} is not a usable directory ({})", name, directory_.string(), why);
        return false;
    }
    const std::filesystem::path file = directory_ / std::string(name);
    // Opening for writing and closing is the whole post: watchers see the close.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        logger().error("Cannot post {}: {}", name, std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// Watching starts before the observer is stored, so a failure leaves no observer registered.
// Adding the same observer for the same name again replaces its callback.
bool InotifyNotificationCenter::addObserver(const void* observer, Callback callback, std::string_view name) {
    if (!isValidName(name) || callback == nullptr) {
        logger().error("Refused to observe a notification whose name is not a plain name");
        return false;
    }
    std::lock_guard lock(mutex_);
    if (!startWatchingLocked()) {
        return false;
    }
    auto it = observers_.find(name);
    if (it == observers_.end()) {
        it = observers_.emplace(std::string(name), std::map<const void*, Callback>{}).first;
    }
    // Entries are keyed by the observer pointer alone, so each observer has at most one callback
    // per name.
    it->second[observer] = callback;
    return true;
}

// The name's entry goes with its last observer, so run stops turning its writes into deliveries.
// The watch and the thread stay.
void InotifyNotificationCenter::removeObserver(const void* observer, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = observers_.find(name);
    if (it == observers_.end()) {
        return;
    }
    it->second.erase(observer);
    if (it->second.empty()) {
        observers_.erase(it);
    }
}

// Each resource is created only when missing, so after a failure the next call reuses what already
// exists and tries the rest again. The thread starts last, once both descriptors it polls exist.
bool InotifyNotificationCenter::startWatchingLocked() {
    if (directory_.empty()) {
        logger().error("Cannot observe notifications: there is no container");
        return false;
    }
    if (inotifyFd_ < 0) {
        inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotifyFd_ < 0) {
            logger().error("Cannot observe notifications: inotify: {}", std::strerror(errno));
            return false;
        }
    }
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            logger().error("Cannot observe notifications: eventfd: {}", std::strerror(errno));
            return false;
        }
    }
    // A watch lost in run leaves watch_ at -1, and this is where the next addObserver sets it up
    // again.
    if (watch_ < 0 && !watchDirectoryLocked()) {
        logger().error("Cannot observe notifications in {}: {}", directory_.string(), std::strerror(errno));
        return false;
    }
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    return true;
}

// IN_CLOSE_WRITE carries the posts, and IN_MOVE_SELF reports the directory being renamed.
// IN_ONLYDIR and IN_DONT_FOLLOW refuse anything but a real directory at the path, and
// IN_EXCL_UNLINK drops events for names already removed.
bool InotifyNotificationCenter::watchDirectoryLocked() {
    if (!ensurePrivateDirectory(directory_)) {
        return false;
    }
    watch_ =
        ::inotify_add_watch(inotifyFd_, directory_.c_str(),
                            IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
    return watch_ >= 0;
}

void InotifyNotificationCenter::run() {
    // 64 KiB holds many records, each an inotify_event header followed by its name, so the buffer
    // is aligned for that header.
    alignas(struct inotify_event) char buffer[64 * 1024];
    struct Event {
        int wd;
        std::uint32_t mask;
        std::string name;
    };
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        // A failed poll other than an interruption ends delivery for good, without any retry.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            logger().error("Notification delivery stopped: {}", std::strerror(errno));
            return;
        }
        // The eventfd is never read, so once written it stays readable. Events still queued at
        // shutdown are not delivered.
        if (fds[1].revents != 0) {
            return;
        }
        std::vector<Event> events;
        for (;;) {
            // The descriptor is non-blocking, so the loop drains every event queued now and ends
            // when read fails with no more data.
            ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
            if (length <= 0) {
                break;
            }
            for (char* p = buffer; p < buffer + length;) {
                auto* event = reinterpret_cast<struct inotify_event*>(p);
                // The name field is padded with NUL bytes up to len, so the string stops at the
                // first NUL; a record without a name gives an empty string.
                events.push_back(
                    {event->wd, event->mask, event->len > 0 ? std::string(event->name) : std::string()});
                p += sizeof(struct inotify_event) + event->len;
            }
        }

        // Names are gathered under the lock but delivered after it is released, so callbacks may
        // add or remove observers without deadlocking on the mutex.
        std::vector<std::string> names;
        {
            std::lock_guard lock(mutex_);
            for (const Event& event : events) {
                // An overflow means the kernel dropped events, and a lost watch may have missed
                // posts. Either way every observed name is delivered, the same name possibly more
                // than once.
                const bool lost = (event.mask & IN_Q_OVERFLOW) != 0;
                const bool gone =
                    event.wd == watch_ && (event.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) != 0;
                if (lost || gone) {
                    if (gone) {
                        // The directory went away or moved: watch the one at our
                        // path again. Posts may have been missed meanwhile, and a
                        // spare delivery is harmless where a lost one is not.
                        if ((event.mask & IN_IGNORED) == 0) {
                            ::inotify_rm_watch(inotifyFd_, watch_);
                        }
                        // IN_IGNORED means the kernel already removed the watch, so
                        // inotify_rm_watch is only called for a move.
                        watch_ = -1;
                        if (!watchDirectoryLocked()) {
                            logger().error("Lost the watch on {}: {}", directory_.string(),
                                           std::strerror(errno));
                        }
                    }
                    for (const auto& [name, observers] : observers_) {
                        names.push_back(name);
                    }
                } else if (event.wd == watch_ && (event.mask & IN_CLOSE_WRITE) != 0 &&
                           observers_.count(event.name) != 0) {
                    names.push_back(event.name);
                }
            }
        }
        for (const std::string& name : names) {
            deliver(name);
        }
    }
}

// The observers are copied under the lock and called without it, so a callback removed after the
// copy is taken still receives this delivery. Calls follow the map's pointer order, one at a time
// on the delivery thread.
void InotifyNotificationCenter::deliver(const std::string& name) {
    std::vector<std::pair<const void*, Callback>> targets;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(name);
        if (it == observers_.end()) {
            return;
        }
        targets.assign(it->second.begin(), it->second.end());
    }
    for (const auto& [observer, callback] : targets) {
        // The center, the observer and the name are passed; the last two arguments are always null
        // here.
        callback(this, observer, name.c_str(), nullptr, nullptr);
    }
}

}  // namespace quorvane
