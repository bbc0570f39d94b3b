/*
 * Relaunches the application once the current process is gone. It opens a pidfd on its own process
 * and forks a helper that keeps only that descriptor. The helper blocks until the descriptor
 * becomes readable, which happens when the parent ends, and then execs the executable.
 */
#include "App/RelaunchAfterExit.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace quorvane {

bool relaunchAfterExit(const std::filesystem::path& executable, std::string& error) {
    // pidfd_open is called through syscall. The descriptor it returns becomes readable when the
    // process it refers to ends.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) {
        error = std::string("Could not watch this process for the relaunch: ") + std::strerror(errno);
        return false;
    }
    std::string path = executable.string();
    // argv holds only the path as argv[0], so the new instance starts with no arguments.
    char* argv[] = {path.data(), nullptr};
    pid_t child = fork();
    if (child < 0) {
        error = std::string("Could not start the relaunch helper: ") + std::strerror(errno);
        close(pidfd);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has other threads.
        if (dup2(pidfd, STDERR_FILENO + 1) < 0) {
            _exit(127);
        }
        syscall(SYS_close_range, STDERR_FILENO + 2, UINT_MAX, 0);
        // setsid starts a new session, so a hangup or signal sent to the parent's process group
        // does not reach the helper.
        setsid();
        struct pollfd watched = {STDERR_FILENO + 1, POLLIN, 0};
        // A timeout of -1 blocks until the parent ends, and EINTR retries the wait. Any other
        // error falls through and execs at once.
        while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        close(STDERR_FILENO + 1);
        execv(argv[0], argv);
        _exit(127);
    }
    // The child has its own copy, so the parent's descriptor is no longer needed.
    close(pidfd);
    return true;
}

}  // namespace quorvane
