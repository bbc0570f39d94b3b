// The keychain against a real Secret Service: the private gnome-keyring that
// scripts/with-keyring starts for the test run. Without it these tests skip;
// they never run against a user's own keyring.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "Storage/AppGroupManager.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/SecretServiceKeychainBackend.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

const std::regex kUppercaseUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

bool privateKeyringAnswers() {
    const char* flag = std::getenv("QUORVANE_TEST_KEYRING");
    return flag != nullptr && std::string_view(flag) == "1" && SecretServiceKeychainBackend::serviceAnswers();
}

struct ProcessResult {
    int exitCode = -1;
    std::string output;
};

// Runs the tool as a fresh process with extra environment entries (an empty
// value removes the variable).
ProcessResult runDeviceIdentifier(const std::vector<std::string>& arguments,
                                  const std::vector<std::pair<std::string, std::string>>& environment) {
    const std::string tool = (quorvane::testing::buildDirectory() / "tools" / "device-identifier").string();
    std::vector<std::string> argStorage{tool};
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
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
        if (!value.empty()) {
            envStorage.push_back(name + "=" + value);
        }
    }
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
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    ProcessResult result;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    const std::string service = "app.quorvane.Quorvane.test-" + std::to_string(getpid());
    const KeychainQuery current{KeychainStore::dataProtection, service, "item", std::nullopt};
    const KeychainQuery legacy{KeychainStore::legacy, service, "item", std::nullopt};
    std::string data;
    EXPECT_EQ(backend.copyData(current, &data), KeychainStatus::itemNotFound);

    ASSERT_EQ(backend.store(current, "first", "test item"), KeychainStatus::success);
    ASSERT_EQ(backend.store(current, "second", "test item"), KeychainStatus::success);
    ASSERT_EQ(backend.copyData(current, &data), KeychainStatus::success);
    EXPECT_EQ(data, "second");

    // The legacy schema is a store of its own.
    EXPECT_EQ(backend.copyData(legacy, &data), KeychainStatus::itemNotFound);
    ASSERT_EQ(backend.store(legacy, "old", "test item"), KeychainStatus::success);
    ASSERT_EQ(backend.copyData(legacy, &data), KeychainStatus::success);
    EXPECT_EQ(data, "old");

    EXPECT_EQ(backend.remove(current), KeychainStatus::success);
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
    backend.remove(current);
    backend.remove(KeychainManager::legacyQuery("app.quorvane.Quorvane", "localInstallId"));
    TempDir container;
    const std::vector<std::pair<std::string, std::string>> environment{
        {"QUORVANE_GROUP_CONTAINER", container.path()}};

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
    backend.remove(current);
}

TEST(SecretServiceKeychain, FreshProcessesShareTheIdentifierWithoutAKeyring) {
    TempDir container;
    const std::vector<std::pair<std::string, std::string>> environment{
        {"QUORVANE_GROUP_CONTAINER", container.path()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (container / "no-bus").string()}};

    auto missing = runDeviceIdentifier({"load", "cloudDeviceId"}, environment);
    EXPECT_EQ(missing.exitCode, 1);
    auto created = runDeviceIdentifier({"create", "cloudDeviceId"}, environment);
    ASSERT_EQ(created.exitCode, 0);
    EXPECT_TRUE(std::regex_match(created.output, kUppercaseUuid)) << created.output;
    struct stat info {};
    ASSERT_EQ(stat((container / "device-identifiers.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto read = runDeviceIdentifier({"load", "cloudDeviceId"}, environment);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, created.output);
    EXPECT_EQ(runDeviceIdentifier({"create", "cloudDeviceId"}, environment).output, created.output);
}

}  // namespace
}  // namespace quorvane
