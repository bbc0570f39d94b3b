#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/NotificationCenter.hpp"

namespace quorvane {

// Notifications as files: each name is one empty file in a private directory
// ("<container>/.notify/"). Posting opens the name's file for writing and
// closes it again; every process that observes names watches the directory
// with inotify and turns each close-after-write into a delivery. A process
// therefore receives its own posts too.
//
// The delivery thread starts with the first observer, so a process that only
// posts runs no thread. Callbacks run on that thread, one at a time.
class InotifyNotificationCenter final : public NotificationCenter {
  public:
    explicit InotifyNotificationCenter(std::filesystem::path directory);
    ~InotifyNotificationCenter() override;
    InotifyNotificationCenter(const InotifyNotificationCenter&) = delete;
    InotifyNotificationCenter& operator=(const InotifyNotificationCenter&) = delete;

    static std::filesystem::path directoryInContainer(const std::filesystem::path& container) {
        return container / ".notify";
    }

    const std::filesystem::path& directory() const { return directory_; }

    bool post(std::string_view name) override;
    bool addObserver(const void* observer, Callback callback, std::string_view name) override;
    void removeObserver(const void* observer, std::string_view name) override;

  private:
    bool startWatchingLocked();
    bool watchDirectoryLocked();
    void run();
    void deliver(const std::string& name);

    const std::filesystem::path directory_;

    // One lock for the watched names, their observers and the watch itself, so
    // that what is watched never drifts from who asked for it.
    mutable std::mutex mutex_;
    std::map<std::string, std::map<const void*, Callback>, std::less<>> observers_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    int watch_ = -1;
    std::thread thread_;
};

}  // namespace quorvane
