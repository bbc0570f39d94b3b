/*
 * Starts programs with posix_spawnp from an argument vector and waits for them in four ways:
 * detached and reaped on a thread, with standard output read through a pipe, to the end with
 * inherited output, or polled against a deadline with all output discarded. A single spawn helper
 * sets up standard input on /dev/null and the chosen output mode, and returns the pid and, when
 * output is captured, the pipe's read end. A pid of -1 from spawn means nothing was started, and
 * every caller checks for it first.
 */
#include "Platform/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace quorvane {

namespace {

struct Spawned {
    pid_t pid = -1;
    int output = -1;  // read end of the child's standard output, when captured
};

enum class Output { inherited, captured, discarded };

Spawned spawn(const std::vector<std::string>& command, Output mode) {
    const bool captureStandardOutput = mode == Output::captured;
    Spawned result;
    if (command.empty() || command.front().empty()) {
        return result;
    }
    // Copied because argv needs non-const char pointers; the copy must outlive the posix_spawnp
    // call.
    std::vector<std::string> strings = command;
    std::vector<char*> argv;
    for (auto& part : strings) {
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto standard output gives the
    // child a descriptor without that flag.
    if (captureStandardOutput && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (captureStandardOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else if (mode == Output::discarded) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop in captureOutput would never see
    // end-of-file after the child exits.
    if (captureStandardOutput) {
        ::close(pipeEnds[1]);
    }
    if (spawned != 0) {
        if (captureStandardOutput) {
            ::close(pipeEnds[0]);
        }
        return result;
    }
    result.pid = pid;
    result.output = captureStandardOutput ? pipeEnds[0] : -1;
    return result;
}

// Retries waitpid while it is interrupted by a signal; returns -1 on any other error, otherwise
// the raw wait status.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
    Spawned child = spawn(argv, Output::inherited);
    if (child.pid < 0) {
        return false;
    }
    // The thread reaps the child so that it does not linger as a zombie after it exits.
    std::thread([pid = child.pid] { waitFor(pid); }).detach();
    return true;
}

std::optional<std::string> captureOutput(const std::vector<std::string>& argv) {
    Spawned child = spawn(argv, Output::captured);
    if (child.pid < 0) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(child.output, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(child.output);
    // Waiting only after the pipe is drained matters: a child writing more than the pipe holds
    // would block forever if the parent waited first.
    const int status = waitFor(child.pid);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

std::optional<int> runToEnd(const std::vector<std::string>& argv) {
    const Spawned child = spawn(argv, Output::inherited);
    if (child.pid < 0) {
        return std::nullopt;
    }
    const int status = waitFor(child.pid);
    return status < 0 ? std::nullopt : std::optional(status);
}

std::optional<int> runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    const Spawned child = spawn(arguments, Output::discarded);
    if (child.pid < 0) {
        return std::nullopt;
    }
    const pid_t pid = child.pid;
    // Poll for the end with a growing pause: most children are done in
    // milliseconds, and a hung one is killed at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The pause doubles each round, 200, 400, 800 µs and so on, and 200·2^7 = 25600 µs is capped
    // to 20000 µs, so polls never lie more than 20 ms apart.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // An end by a signal gives nothing rather than a status.
            return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitFor(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

}  // namespace quorvane
