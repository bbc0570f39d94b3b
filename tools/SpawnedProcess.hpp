#pragma once

// Starting the real application and the real extension from tests and
// benchmarks: posix_spawn with an argument vector (never a shell), pipes on
// the child's standard input and output, and the native-messaging frames the
// extension speaks there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvane::tools {

// The two executables inside a build directory's bundle.
inline std::filesystem::path bundledApplication(const std::filesystem::path& buildDirectory) {
    return buildDirectory / "Quorvane.app/Contents/MacOS/Quorvane";
}
inline std::filesystem::path bundledExtension(const std::filesystem::path& buildDirectory) {
    return buildDirectory /
           "Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
}

// The arguments a Firefox-style browser starts the extension with.
inline const std::vector<std::string>& firefoxCallerArguments() {
    static const std::vector<std::string> arguments = {"/tmp/quorvane-host-manifest.json",
                                                       "quorvane@app.quorvane"};
    return arguments;
}

// One native message: its length in native byte order, then the JSON text.
inline std::string nativeMessageFrame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + std::string(body);
}

class SpawnedProcess {
  public:
    struct Options {
        std::vector<std::string> arguments;
        // "NAME=value" entries that replace the parent's own; a bare "NAME"
        // leaves that variable out.
        std::vector<std::string> environment;
        // Where the child's standard error goes; empty: nowhere.
        std::filesystem::path standardError;
        // Where the child's standard output goes instead of the pipe that
        // reply() reads; empty: the pipe.
        std::filesystem::path standardOutput;
    };

    SpawnedProcess(const std::filesystem::path& program, const Options& options) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            closeAll({in[0], in[1], out[0], out[1]});
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (options.standardOutput.empty()) {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.standardOutput.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        const std::string errorPath =
            options.standardError.empty() ? "/dev/null" : options.standardError.string();
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);

        std::vector<std::string> argStrings{program.string()};
        argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argStrings) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> envStrings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view inherited(*entry);
            bool keep = true;
            for (const auto& replacement : options.environment) {
                keep = keep && !inherited.starts_with(replacement.substr(0, replacement.find('=')) + "=");
            }
            if (keep) {
                envStrings.emplace_back(inherited);
            }
        }
        for (const auto& entry : options.environment) {
            if (entry.find('=') != std::string::npos) {
                envStrings.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : envStrings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        // A parent that ignores SIGPIPE must not pass that on: the child copes on its own.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        const std::string path = program.string();
        if (::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        closeAll({in[0], out[1]});
        input_ = in[1];
        output_ = out[0];
    }

    ~SpawnedProcess() {
        closeInput();
        closeOutput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // False when the child no longer reads its input.
    bool sendRaw(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(std::string_view json) { return sendRaw(nativeMessageFrame(json)); }

    void closeInput() { closeFd(input_); }
    void closeOutput() { closeFd(output_); }

    // The next frame's body; nothing at the end of output, after `timeout`, or
    // when the frame was cut short (`cutShort` then tells).
    std::optional<std::string> reply(std::chrono::milliseconds timeout, bool* cutShort = nullptr) {
        std::string header;
        if (!readExactly(header, 4, timeout)) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, header.data(), 4);
        std::string body;
        if (!readExactly(body, length, timeout)) {
            if (cutShort != nullptr) {
                *cutShort = true;
            }
            return std::nullopt;
        }
        return body;
    }

    bool signal(int number) { return pid_ > 0 && !exited_ && ::kill(pid_, number) == 0; }

    // The exit status, -1 after a signal; nothing when it has not ended in time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) {
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (!exited_) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    static void closeAll(std::initializer_list<int> fds) {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool readExactly(std::string& into, std::size_t size, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        into.resize(size);
        std::size_t done = 0;
        while (done < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (output_ < 0 || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = ::read(output_, into.data() + done, size - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace quorvane::tools
