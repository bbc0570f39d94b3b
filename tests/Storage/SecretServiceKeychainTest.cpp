// The keychain against a real Secret Service: the private gnome-keyring that
// scripts/with-keyring starts for the test run. Without it these tests skip;
// they never run against a user's own keyring.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "Platform/Clock.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/SecretServiceKeychainBackend.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDir.hpp"

// The parent's environment, which runDeviceIdentifier copies entry by entry into the child's.
extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::PrivateBus;
using quorvane::testing::TempDir;

// Identifiers are printed as uppercase hex in 8-4-4-4-12 groups, and regex_match requires nothing
// else in the output.
const std::regex kUppercaseUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

bool privateKeyringAnswers() {
    // Both conditions are needed: the flag must be exactly "1" and the service must answer. A
    // session whose own keyring answers still skips when the flag is not set.
    const char* flag = std::getenv("QUORVANE_TEST_KEYRING");
    return flag != nullptr && std::string_view(flag) == "1" && SecretServiceKeychainBackend::serviceAnswers();
}

struct ProcessResult {
    // Stays -1 when the pipe can't be made or when the child ends without a normal exit, such as
    // by a signal.
    int exitCode = -1;
    std::string output;
    std::string errors;
    // Measured from just before fork to just after waitpid, so it includes process start-up.
    std::chrono::steady_clock::duration took{};
};

// Runs the tool as a fresh process with extra environment entries (an empty
// value removes the variable); its standard error goes to `errorFile` when given.
ProcessResult runDeviceIdentifier(const std::vector<std::string>& arguments,
                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                  const std::optional<std::filesystem::path>& errorFile = std::nullopt) {
    const std::string tool = (quorvane::testing::buildDirectory() / "tools" / "device-identifier").string();
    std::vector<std::string> argStorage{tool};
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
    // An inherited entry is dropped when any override has its name. Matching on "NAME=" keeps an
    // override for FOO from also dropping FOOBAR.
    std::vector<std::string> envStorage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            replaced = replaced || text.starts_with(name + "=");
        }
        if (!replaced) {
            envStorage.emplace_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        // An override with an empty value was already dropped above and is not added back, which
        // is how a variable gets removed.
        if (!value.empty()) {
            envStorage.push_back(name + "=" + value);
        }
    }
    // argv and envp point into the two storage vectors, which must stay alive and unchanged until
    // execve.
    std::vector<char*> argv;
    for (auto& a : argStorage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStorage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the child's original pipe ends from surviving exec. The read loop below
    // then sees end of file once the tool's standard output and the parent's write end are closed.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        // A default result: exitCode -1 and empty output.
        return {};
    }
    // When open fails the result is -1, and the child keeps the parent's standard error.
    const int errorFd =
        errorFile ? open(errorFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        if (errorFd >= 0) {
            dup2(errorFd, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit leaves without running the copied process's exit
        // handlers or flushing its copied buffers, and 127 marks the failure.
        _exit(127);
    }
    close(pipeFds[1]);
    if (errorFd >= 0) {
        close(errorFd);
    }
    ProcessResult result;
    char buffer[256];
    ssize_t n;
    // Output is drained before waitpid, so a child that writes more than the pipe can hold can't
    // block forever.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.took = std::chrono::steady_clock::now() - start;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, so the file holds everything it wrote.
    if (errorFile) {
        std::ifstream errors(*errorFile);
        result.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    }
    // One trailing newline is cut so the output compares equal to a bare identifier.
    if (!result.output.empty() && result.output.back() == '\n') {
        result.output.pop_back();
    }
    return result;
}

TEST(SecretServiceKeychain, ItemsAreStoredReplacedAndRemoved) {
    if (!privateKeyringAnswers()) {
        GTEST_SKIP() << "no private Secret Service (run through scripts/run-tests or scripts/with-keyring)";
    }
    SecretServiceKeychainBackend backend;
    // The process id in the service name keeps concurrent runs from seeing each other's items.
    const std::string service = "app.quorvane.Quorvane.test-" + std::to_string(getpid());
    const KeychainQuery current{KeychainStore::dataProtection, service, "item", std::nullopt};
    const KeychainQuery legacy{KeychainStore::legacy, service, "item", std::nullopt};
    std::string data;
    EXPECT_EQ(backend.copyData(current, &data), KeychainStatus::itemNotFound);

    ASSERT_EQ(backend.store(current, "first", "test item"), KeychainStatus::success);
    // A second store with the same query replaces the first item, so copyData gives "second".
    ASSERT_EQ(backend.store(current, "second", "test item"), KeychainStatus::success);
    ASSERT_EQ(backend.copyData(current, &data), KeychainStatus::success);
    EXPECT_EQ(data, "second");

    // The legacy schema is a store of its own.
    EXPECT_EQ(backend.copyData(legacy, &data), KeychainStatus::itemNotFound);
    ASSERT_EQ(backend.store(legacy, "old", "test item"), KeychainStatus::success);
    ASSERT_EQ(backend.copyData(legacy, &data), KeychainStatus::success);
    EXPECT_EQ(data, "old");

    EXPECT_EQ(backend.remove(current), KeychainStatus::success);
    // A second remove finds nothing and reports itemNotFound rather than success.
    EXPECT_EQ(backend.remove(current), KeychainStatus::itemNotFound);
    EXPECT_EQ(backend.copyData(current, &data), KeychainStatus::itemNotFound);
    EXPECT_EQ(backend.remove(legacy), KeychainStatus::success);
}

TEST(SecretServiceKeychain, FreshProcessesShareTheIdentifierThroughTheKeyring) {
    if (!privateKeyringAnswers()) {
        GTEST_SKIP() << "no private Secret Service (run through scripts/run-tests or scripts/with-keyring)";
    }
    SecretServiceKeychainBackend backend;
    const auto current = KeychainManager::dataProtectionQuery("app.quorvane.Quorvane", "localInstallId");
    // Both schemas are cleared first, so a leftover identifier from an earlier run can't answer
    // the load.
    backend.remove(current);
    backend.remove(KeychainManager::legacyQuery("app.quorvane.Quorvane", "localInstallId"));
    TempDir container;
    const std::vector<std::pair<std::string, std::string>> environment{
        {"QUORVANE_GROUP_CONTAINER", container.path()}};

    // The container is a fresh temporary directory, so create must make a new identifier and put
    // it in the keyring.
    auto created = runDeviceIdentifier({"create", "localInstallId"}, environment);
    ASSERT_EQ(created.exitCode, 0);
    EXPECT_TRUE(std::regex_match(created.output, kUppercaseUuid)) << created.output;
    std::string stored;
    ASSERT_EQ(backend.copyData(current, &stored), KeychainStatus::success);
    EXPECT_EQ(stored, created.output);

    // The keyring alone answers the later process.
    std::filesystem::remove(container / "device-identifiers.json");
    auto read = runDeviceIdentifier({"load", "localInstallId"}, environment);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, created.output);
    // Found in the keyring, it is recorded again for a launch without one.
    auto offline =
        runDeviceIdentifier({"load", "localInstallId"},
                            {{"QUORVANE_GROUP_CONTAINER", container.path()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (container / "no-bus").string()}});
    EXPECT_EQ(offline.exitCode, 0);
    EXPECT_EQ(offline.output, created.output);
    // The item is removed at the end so later runs start from an empty keyring for this
    // identifier.
    backend.remove(current);
}

TEST(SecretServiceKeychain, FreshProcessesShareTheIdentifierWithoutAKeyring) {
    TempDir container;
    const std::vector<std::pair<std::string, std::string>> environment{
        {"QUORVANE_GROUP_CONTAINER", container.path()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (container / "no-bus").string()}};

    // The bus address points at a socket that doesn't exist, so no keyring is reachable. A load
    // before any create exits with 1.
    auto missing = runDeviceIdentifier({"load", "cloudDeviceId"}, environment);
    EXPECT_EQ(missing.exitCode, 1);
    auto created = runDeviceIdentifier({"create", "cloudDeviceId"}, environment);
    ASSERT_EQ(created.exitCode, 0);
    EXPECT_TRUE(std::regex_match(created.output, kUppercaseUuid)) << created.output;
    struct stat info {};
    ASSERT_EQ(stat((container / "device-identifiers.json").c_str(), &info), 0);
    // The identifier file is readable and writable only by its owner, with permission bits 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto read = runDeviceIdentifier({"load", "cloudDeviceId"}, environment);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, created.output);
    // A second create returns the stored identifier instead of making a new one.
    EXPECT_EQ(runDeviceIdentifier({"create", "cloudDeviceId"}, environment).output, created.output);
}

// A Secret Service that the bus starts but that never answers (a hung or
// prompting keyring): each operation gives up within its limit, and for a
// minute after that every operation answers at once.

// An answer given at once comes well within this; one that waited for the
// service takes longer.
constexpr auto kAtOnce = 500ms;
// Far above the limit: a bound that holds on a loaded machine, not a benchmark.
constexpr auto kGenerous = 5s;

TEST(HungSecretService, AProcessThatMakesAnIdentifierWaitsOnceAndLogsAsWithoutAService) {
    TempDir dir;
    PrivateBus bus(dir.path(), true);
    ASSERT_TRUE(bus.ready());
    std::filesystem::create_directories(dir / "hung");
    std::filesystem::create_directories(dir / "none");

    // Reads, a read again under the identifier file's lock, and a write.
    const auto hung = runDeviceIdentifier(
        {"create", "cloudDeviceId"},
        {{"QUORVANE_GROUP_CONTAINER", (dir / "hung").string()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        dir / "hung.stderr");
    // Checked after the run to confirm the service was really started on demand, so the tool did
    // meet a hung service.
    EXPECT_TRUE(bus.secretServicePid()) << "the bus never started the service";
    const auto none =
        runDeviceIdentifier({"create", "cloudDeviceId"},
                            {{"QUORVANE_GROUP_CONTAINER", (dir / "none").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}},
                            dir / "none.stderr");

    EXPECT_EQ(hung.exitCode, 0);
    EXPECT_TRUE(std::regex_match(hung.output, kUppercaseUuid)) << hung.output;
    // Stays under kGenerous although the tool makes several keyring operations, because only the
    // first one waits for the service.
    EXPECT_LT(hung.took, kGenerous);
    EXPECT_EQ(hung.exitCode, none.exitCode);
    // The standard error matches a run with no bus at all, so a hung service is logged the same
    // way as a missing one.
    EXPECT_EQ(hung.errors, none.errors);
    EXPECT_NE(hung.errors.find("SecItemAdd failed for cloudDeviceId: status=-25291"), std::string::npos)
        << hung.errors;
}

// The backend in this process must reach the test's bus: the session bus is
// chosen once per process, when libsecret first connects.
TEST(HungSecretService, OperationsGiveUpInTimeAndThenAnswerAtOnceForAMinute) {
    // With RTLD_NOLOAD, dlopen returns a handle only if libsecret is already loaded in this
    // process. That means an earlier test may have tied the process to another bus. The extra
    // reference is released before skipping.
    if (void* loaded = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "this process has been on another session bus; run the test alone, as ctest does";
    }
    TempDir dir;
    PrivateBus bus(dir.path(), true);
    ASSERT_TRUE(bus.ready());
    // Set before the backend's first connection, which is when the session bus is chosen.
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);

    ManualClock clock;
    // The minute of immediate answers is counted on this manual clock, while the wait for the
    // service is real time, measured with steady_clock.
    SecretServiceKeychainBackend backend(clock);
    const KeychainQuery query{KeychainStore::dataProtection, "app.quorvane.Quorvane.test", "item",
                              std::nullopt};
    const std::vector<std::pair<const char*, std::function<KeychainStatus()>>> operations{
        {"copyData",
         [&] {
             std::string data;
             return backend.copyData(query, &data);
         }},
        {"store", [&] { return backend.store(query, "value", "label"); }},
        {"remove", [&] { return backend.remove(query); }},
    };
    // Gives one call's status paired with its real elapsed time.
    auto timed = [](const std::function<KeychainStatus()>& operation) {
        const auto start = std::chrono::steady_clock::now();
        const KeychainStatus status = operation();
        return std::pair{status, std::chrono::steady_clock::now() - start};
    };

    const auto [first, firstTook] = timed(operations[0].second);
    EXPECT_EQ(first, KeychainStatus::notAvailable);
    // At least kAtOnce shows the first call really waited for the service.
    EXPECT_GE(firstTook, kAtOnce) << "the operation never waited for the service";
    EXPECT_LT(firstTook, kGenerous);
    EXPECT_TRUE(bus.secretServicePid()) << "the bus never started the service";

    // Up to 59 s after the timeout.
    for (const auto step : {0s, 30s, 29s}) {
        clock.advance(step);
        for (const auto& [name, operation] : operations) {
            const auto [status, took] = timed(operation);
            EXPECT_EQ(status, KeychainStatus::notAvailable) << name << " after " << step.count() << " s more";
            EXPECT_LT(took, kAtOnce) << name << " after " << step.count() << " s more";
        }
    }

    // A minute on, one operation tries the service again, and its timeout
    // starts another minute. Operations of two threads at once each keep to
    // their own limit.
    clock.advance(2s);
    // The clock now stands 61 s after the timeout. store runs on a second thread while remove runs
    // here, and at least one of them must wait, which the longer of the two times shows.
    std::pair<KeychainStatus, std::chrono::steady_clock::duration> other;
    // other is written only by this thread and read only after join.
    std::thread thread([&] { other = timed(operations[1].second); });
    const auto [again, againTook] = timed(operations[2].second);
    thread.join();
    EXPECT_EQ(again, KeychainStatus::notAvailable);
    EXPECT_EQ(other.first, KeychainStatus::notAvailable);
    EXPECT_GE(std::max(againTook, other.second), kAtOnce) << "no operation tried the service again";
    EXPECT_LT(againTook, kGenerous);
    EXPECT_LT(other.second, kGenerous);
    // Right after that new timeout, with the clock not moved, copyData answers at once again.
    const auto [after, afterTook] = timed(operations[0].second);
    EXPECT_EQ(after, KeychainStatus::notAvailable);
    EXPECT_LT(afterTook, kAtOnce);
}

}  // namespace
}  // namespace quorvane
