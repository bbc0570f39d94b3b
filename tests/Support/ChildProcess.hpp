#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// A program of ours started for a test: argument vector and environment as
// data (never a shell), standard output and error into one log file. The
// destructor kills and reaps what is still running.
class ChildProcess {
  public:
    // `environment` holds "NAME=value" entries that replace the test's own.
    // Standard input comes from `inputFile` (else /dev/null); standard output
    // goes to `outputFile` when given, else into the log with standard error.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::filesystem::path& logFile,
                 const std::optional<std::filesystem::path>& inputFile = std::nullopt,
                 const std::optional<std::filesystem::path>& outputFile = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool signal(int signalNumber) const;
    // The exit status once the process ended within `timeout`, else nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Whatever the process wrote so far.
    std::string log() const;
    // Waits until the log holds `text`.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path logFile_;
};

// Environment entries that point a program at a container and a bookmarks
// file, with the home (where browsers keep their host manifests) beside the
// container, so a test never touches the user's own.
std::vector<std::string> quorvaneEnvironment(const std::filesystem::path& container,
                                             const std::filesystem::path& bookmarks);

// Waits for `predicate` to hold, polling every few milliseconds.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

std::filesystem::path applicationExecutable();
std::filesystem::path extensionExecutable();

}  // namespace quorvane::testing
