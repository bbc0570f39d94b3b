#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Runs a program from an argument vector (the program first; looked up in
// PATH when it holds no "/"), never through a shell, with standard input,
// output and error on /dev/null, and waits for it. Returns its exit status;
// nothing when it could not be started, ended by a signal, or still ran after
// `timeout` (it is then killed), so a hung child never holds up the caller
// for longer than that.
std::optional<int> runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);
// Small programs the application hands work to (the desktop's opener, the
// browser launcher). Always an argument vector, never a shell: nothing in an
// argument can become a command. The program is looked up on PATH when it has
// no "/". The child gets /dev/null as standard input and no descriptor of ours
// beyond 0-2 (every descriptor we open is O_CLOEXEC).

// Starts the program and reaps it on a thread of its own; false when it could
// not be started.
bool spawnDetached(const std::vector<std::string>& argv);

// Runs the program to its end and returns its standard output; nothing when it
// could not be started or did not exit with status 0. Standard error goes to
// /dev/null.
std::optional<std::string> captureOutput(const std::vector<std::string>& argv);

// Runs the program to its end with our standard output and error, and returns
// its wait status as waitpid gives it, so that an end by a signal tells which;
// nothing when it could not be started.
std::optional<int> runToEnd(const std::vector<std::string>& argv);

}  // namespace quorvane
