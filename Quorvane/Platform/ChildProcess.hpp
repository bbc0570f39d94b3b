#pragma once

#include <chrono>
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

}  // namespace quorvane
