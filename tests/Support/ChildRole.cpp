/*
 * Lets the test binary rerun itself as a child that runs a registered role body. The child can
 * kill itself at the Nth fault point and write each point it passes to a file. A ChildRole
 * constructor registers a body by name, and launch builds the command line and runs it to the end.
 * In the child, runIfAsked recognizes the command line, installs the fault hook and runs the body.
 * faultPointsOf makes one undisturbed run to list the points, so a test can then launch with each
 * killAt in turn.
 */
#include "Support/ChildRole.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "Platform/ChildProcess.hpp"
#include "Platform/FaultInjection.hpp"
#include "Support/TempDir.hpp"

namespace quorvane::testing {

namespace {

// The child's arguments: the flag, the role's name, the fault point to die at
// (0: none), the file for the points passed (perhaps empty), then the role's
// own arguments.
constexpr std::string_view kRoleFlag = "--child-role";
// Counts the flag, the role name, killAt and the points file, so argc must be at least 5 with
// argv[0].
constexpr int kFixedArguments = 4;

// A function-local static is built on first use, so roles can register from the constructors of
// other objects regardless of initialization order.
std::map<std::string, ChildRole::Body, std::less<>>& roles() {
    static std::map<std::string, ChildRole::Body, std::less<>> registered;
    return registered;
}

// What the fault hook counts and writes to; shared with the hook, which a
// thread of the role may still hold when the role has returned.
struct FaultState {
    std::size_t killAt = 0;
    int pointsFd = -1;
    std::atomic<std::size_t> seen{0};
    ~FaultState() {
        if (pointsFd >= 0) {
            ::close(pointsFd);
        }
    }
};

}  // namespace

ChildRole::ChildRole(std::string name, Body body) : name_(std::move(name)) {
    // A second role with the same name throws instead of replacing the first.
    if (!roles().emplace(name_, std::move(body)).second) {
        throw std::logic_error("two child roles named " + name_);
    }
}

int ChildRole::launch(const std::vector<std::string>& arguments, std::size_t killAt,
                      const std::filesystem::path& pointsFile) const {
    // The child reruns this same binary, located through /proc/self/exe.
    std::vector<std::string> argv{std::filesystem::read_symlink("/proc/self/exe").string(),
                                  std::string(kRoleFlag), name_, std::to_string(killAt), pointsFile.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // When runToEnd gives no status, the result is -1.
    return runToEnd(argv).value_or(-1);
}

std::optional<int> ChildRole::runIfAsked(int argc, char** argv) {
    // An ordinary run gets nothing back and carries on with its normal work.
    if (argc < 1 + kFixedArguments || argv[1] != kRoleFlag) {
        return std::nullopt;
    }
    const auto role = roles().find(std::string_view(argv[2]));
    if (role == roles().end()) {
        // An unknown role gives 127, and an unopenable points file gives 126.
        return 127;
    }
    // The hook holds its own shared pointer, so the state stays alive for a thread still calling
    // it after the role returns.
    auto state = std::make_shared<FaultState>();
    state->killAt = std::stoul(argv[3]);
    if (*argv[4] != '\0') {
        state->pointsFd = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (state->pointsFd < 0) {
            return 126;
        }
    }
    if (state->killAt > 0 || state->pointsFd >= 0) {
        FaultInjection::setHook([state](std::string_view point) {
            if (state->pointsFd >= 0) {
                const std::string line = std::string(point) + "\n";
                (void)!::write(state->pointsFd, line.data(), line.size());
            }
            // fetch_add returns the count before this point, so adding 1 counts this one: killAt 3
            // dies at the third point. killAt 0 never matches. The point is written before the
            // kill, so the fatal point is recorded too.
            if (state->seen.fetch_add(1) + 1 == state->killAt) {
                ::raise(SIGKILL);
            }
            return 0;
        });
    }
    // Stays 3 when the body throws.
    int status = 3;
    try {
        status = role->second(std::vector<std::string>(argv + 1 + kFixedArguments, argv + argc));
    } catch (...) {
    }
    FaultInjection::clearHook();
    return status;
}

std::vector<std::string> faultPointsOf(const ChildRole& role, const std::vector<std::string>& arguments) {
    const TempDir dir;
    const int status = role.launch(arguments, 0, dir / "points");
    // launch returns a raw wait status, so only a normal exit with code 0 counts as undisturbed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "an undisturbed run ended with wait status " << status;
    }
    std::vector<std::string> points;
    std::istringstream lines(dir.read("points"));
    for (std::string line; std::getline(lines, line);) {
        points.push_back(line);
    }
    return points;
}

}  // namespace quorvane::testing
