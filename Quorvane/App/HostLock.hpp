#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Clock.hpp"

namespace quorvane {

// The application's single-instance lock on "host.lock" in the container.
// The extension learns whether the application runs by probing the same lock.
class HostLock {
  public:
    enum class Outcome {
        Held,           // this process holds the lock for the rest of its life
        NoLock,         // no container, the file cannot be opened, or flock fails oddly: run unlocked
        HeldByAnother,  // another instance runs
    };

    struct Result {
        Outcome outcome;
        int fd = -1;  // the held descriptor, never closed: the process exit releases the lock
    };

    // The extension's probe holds the lock for an instant, so a launch that meets
    // it must not take it for a running instance: a busy lock is tried again
    // `attempts` times, `retryDelay` apart, before it counts as held by another.
    static Result acquire(const std::optional<std::filesystem::path>& container,
                          Clock& clock = Clock::system(), int attempts = 6,
                          std::chrono::milliseconds retryDelay = std::chrono::milliseconds(20));
};

}  // namespace quorvane
