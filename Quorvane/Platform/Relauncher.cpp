#include "Platform/Relauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace quorvane {

namespace {

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd is close-on-exec from birth.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// From here on, only async-signal-safe calls: another thread of the parent
// may have held a lock of the allocator or of stdio at the fork.
[[noreturn]] void runHelper(const char* path, char* const argv[], pid_t waitFor, int pidfd, timespec pause,
                            int highestDescriptor) {
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        while (::kill(waitFor, 0) == 0 || errno == EPERM) {
            ::nanosleep(&pause, nullptr);
        }
    }

    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0 && devNull != STDIN_FILENO) {
        ::dup2(devNull, STDIN_FILENO);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 3; fd <= highestDescriptor; ++fd) {
            ::close(fd);
        }
    }

    // The new copy starts with a clean signal state, not the one the
    // application set up for itself.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &defaults, nullptr);
        }
    }

    ::execv(path, argv);
    ::_exit(127);
}

}  // namespace

bool relaunchAfterExit(const std::filesystem::path& executable, pid_t waitFor,
                       std::chrono::milliseconds pollInterval) {
    // Everything the helper needs is prepared before the fork.
    std::string path = executable.string();
    char* const argv[] = {path.data(), nullptr};
    const timespec pause{static_cast<time_t>(pollInterval.count() / 1000),
                         static_cast<long>(pollInterval.count() % 1000) * 1'000'000L};
    rlimit limit{};
    int highestDescriptor = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highestDescriptor = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
    }
    const int pidfd = openPidfd(waitFor);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return false;
    }
    if (intermediate == 0) {
        // A session of its own, and a second fork so that init adopts the
        // helper at once: it neither dies with our terminal nor stays our zombie.
        ::setsid();
        const pid_t helper = ::fork();
        if (helper == 0) {
            runHelper(path.c_str(), argv, waitFor, pidfd, pause, highestDescriptor);
        }
        ::_exit(helper < 0 ? 1 : 0);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvane
