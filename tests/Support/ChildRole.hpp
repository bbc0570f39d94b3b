#pragma once

// Work a test runs in a process of its own, as a launch of the product would
// do it: this test executable started afresh (fork and exec), which runs the
// role instead of the tests. A bare fork of the test process would copy its
// threads' locks but not its threads, and a child that starts threads of its
// own from there (a write does) is undefined for the C library and refused by
// ThreadSanitizer; a fresh process is the same in every build.
//
// A role sees only its arguments, so whatever it works on comes as paths.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

class ChildRole {
  public:
    // The role's exit status; an exception that leaves it ends the child with 3.
    using Body = std::function<int(const std::vector<std::string>& arguments)>;

    // Registers the role under `name`, unique in the executable; define roles
    // at namespace scope, so that every run of the executable knows them.
    ChildRole(std::string name, Body body);
    ChildRole(const ChildRole&) = delete;
    ChildRole& operator=(const ChildRole&) = delete;

    // Runs the role in a fresh process of this executable, with our standard
    // output and error, and returns its wait status; -1 when it could not start.
    int run(const std::vector<std::string>& arguments) const { return launch(arguments, 0, {}); }
    // The same, killed with SIGKILL at the n-th fault point it passes (1 the
    // first; Platform/FaultInjection); past the last it runs to its end.
    int runKilledAt(std::size_t n, const std::vector<std::string>& arguments) const {
        return launch(arguments, n, {});
    }

    // The test executable's main calls this first: when its arguments ask for
    // a role, the role runs and this is its exit status.
    static std::optional<int> runIfAsked(int argc, char** argv);

  private:
    friend std::vector<std::string> faultPointsOf(const ChildRole&, const std::vector<std::string>&);
    // The child appends each fault point it passes to `pointsFile`, a line each, when one is given.
    int launch(const std::vector<std::string>& arguments, std::size_t killAt,
               const std::filesystem::path& pointsFile) const;

    std::string name_;
};

// The fault points an undisturbed run of `role` passes, in order. A run that
// does not end with status 0 is a failure of the calling test.
std::vector<std::string> faultPointsOf(const ChildRole& role, const std::vector<std::string>& arguments);

}  // namespace quorvane::testing
