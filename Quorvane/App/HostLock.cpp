#include "App/HostLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

HostLock::Result HostLock::acquire(const std::optional<std::filesystem::path>& container, Clock& clock,
                                   int attempts, std::chrono::milliseconds retryDelay) {
    if (!container) {
        return {Outcome::NoLock};
    }
    const std::filesystem::path path = *container / "host.lock";
    // O_CLOEXEC: a child (a browser started to open a bookmark) must never keep
    // the lock alive after the application has gone.
    // O_NOFOLLOW: a link planted in the lock's place must not make us create
    // or lock its target; O_NONBLOCK: nor may a FIFO hold the launch up.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        return {Outcome::NoLock};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {Outcome::NoLock};
    }
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return {Outcome::Held, fd};
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return {Outcome::NoLock};
        }
        if (attempt >= attempts) {
            ::close(fd);
            return {Outcome::HeldByAnother};
        }
        clock.sleepFor(retryDelay);
    }
}

}  // namespace quorvane
