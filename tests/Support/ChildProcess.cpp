/*
 * Starts a program with posix_spawn from an argument vector and environment built in memory, with
 * stdin, stdout and stderr redirected to files. The object then signals, waits for and reads the
 * log of that one process. The destructor kills and reaps a child that no waitForExit call has
 * reaped. Free helpers poll a predicate, build a test environment and give the paths of the built
 * executables.
 */
#include "Support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Support/TempDir.hpp"

extern char** environ;

namespace quorvane::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::filesystem::path& logFile,
                           const std::optional<std::filesystem::path>& inputFile,
                           const std::optional<std::filesystem::path>& outputFile)
    : logFile_(logFile) {
    // argv points into the buffers of argStrings, so those strings must outlive the posix_spawn
    // call.
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool keep = true;
        for (const auto& replacement : environment) {
            // The prefix runs up to and including '='. For example, "HOME=x" gives "HOME=", which
            // drops the inherited HOME entry.
            keep = keep && !entry.starts_with(replacement.substr(0, replacement.find('=') + 1));
        }
        if (keep) {
            envStrings.emplace_back(entry);
        }
    }
    envStrings.insert(envStrings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = inputFile ? inputFile->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    // stderr is appended to the log, so runs sharing one log file accumulate their output there.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outputFile) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        // File actions run in order, so stderr is opened before it is duplicated onto stdout.
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    }
    // On failure pid_ stays -1, so signal, waitForExit and the destructor all do nothing.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::signal(int signalNumber) const { return pid_ > 0 && ::kill(pid_, signalNumber) == 0; }

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // A process ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives
            // 137. Setting reaped_ keeps the destructor from killing a pid that has been reaped.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::log() const {
    // The whole file is reread on each call; a log that does not exist yet yields an empty string.
    std::ifstream in(logFile_, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool ChildProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> quorvaneEnvironment(const std::filesystem::path& container,
                                             const std::filesystem::path& bookmarks) {
    // The home is a sibling of the container named after it: a container at d/c gets d/c-home. It
    // is created before the entries are returned.
    const std::filesystem::path home = container.parent_path() / (container.filename().string() + "-home");
    std::filesystem::create_directories(home);
    return {"QUORVANE_GROUP_CONTAINER=" + container.string(), "QUORVANE_SAFARI_BOOKMARKS=" + bookmarks.string(),
            "HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen"};
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is checked before the deadline, so a zero timeout still checks once, and a
    // result that turns true at the last moment counts.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::filesystem::path applicationExecutable() { return buildDirectory() / "Quorvane.app/Contents/MacOS/Quorvane"; }

std::filesystem::path extensionExecutable() {
    return buildDirectory() / "Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
}

}  // namespace quorvane::testing
