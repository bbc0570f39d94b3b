// Runs the real extension executable the way a browser does: framed JSON on
// its standard input and output, the caller's identity in its arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Platform/Json.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/SecretServiceKeychainBackend.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

const std::vector<std::string> kFirefoxCaller = {"/tmp/quorvane-host-manifest.json", "quorvane@app.quorvane"};

std::filesystem::path extensionExecutable() {
    return quorvane::testing::buildDirectory() /
           "Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
}

std::string frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + std::string(body);
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One run of the extension over a container of the test's own.
class ExtensionProcess {
  public:
    // `environment` holds "NAME=value" entries that replace the test's own.
    ExtensionProcess(const std::filesystem::path& container, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        input_ = in[1];
        output_ = out[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string log =
            (container.parent_path() / (container.filename().string() + ".stderr")).string();
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);

        const std::string program = extensionExecutable().string();
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> envStrings;
        std::vector<std::string> replaced = environment;
        replaced.push_back("QUORVANE_GROUP_CONTAINER=" + container.string());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            bool keep = true;
            for (const auto& r : replaced) {
                keep = keep && !entry.starts_with(r.substr(0, r.find('=') + 1));
            }
            if (keep) {
                envStrings.emplace_back(entry);
            }
        }
        envStrings.insert(envStrings.end(), replaced.begin(), replaced.end());
        std::vector<char*> envp;
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        // The test ignores SIGPIPE; the extension must cope with it on its own.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()), 0)
            << program;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
    }

    ~ExtensionProcess() {
        closeInput();
        closeOutput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // False when the extension no longer reads its input.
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
    bool send(std::string_view json) { return sendRaw(frame(json)); }

    void closeInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }
    void closeOutput() {
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }

    // The next reply's body; nothing at the end of output or after `timeout`.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = 10s) {
        std::string header;
        if (!readExactly(header, 4, timeout)) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, header.data(), 4);
        std::string body;
        if (!readExactly(body, length, timeout)) {
            ADD_FAILURE() << "reply cut short";
            return std::nullopt;
        }
        return body;
    }

    // The exit status, or -1 after a signal or when it does not end in time.
    int wait(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the extension did not exit";
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    bool readExactly(std::string& into, std::size_t size, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        into.resize(size);
        std::size_t done = 0;
        while (done < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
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
};

class ExtensionProcessTest : public ::testing::Test {
  protected:
    TempDir root;
    std::filesystem::path container = root / "container";

    void SetUp() override {
        std::filesystem::create_directory(container);
        // Writing to an extension that already exited must fail, not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
    }

    void writeCache(std::int64_t timestamp,
                    std::string_view tree = R"([{"id":"a","type":"bookmark","title":"A"}])") {
        root.write(
            "container/bookmarks-cache.json",
            fmt::format(R"({{"timestamp":{},"permissionStatus":"granted","tree":{}}})", timestamp, tree));
    }

    std::string exchange(const std::vector<std::string>& requests,
                         const std::vector<std::string>& environment = {}) {
        ExtensionProcess extension(container, kFirefoxCaller, environment);
        for (const auto& r : requests) {
            EXPECT_TRUE(extension.send(r));
        }
        extension.closeInput();
        std::string replies;
        while (auto r = extension.reply()) {
            replies += *r + "\n";
        }
        EXPECT_EQ(extension.wait(), 0);
        return replies;
    }
};

TEST_F(ExtensionProcessTest, MalformedFramesAreAnsweredAndTheHostCarriesOn) {
    EXPECT_EQ(exchange({"{not json", "[1,2]", R"({"action":5})", R"({"id":"a"})", R"({"action":"Create"})"}),
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"unknown action: Create\"}\n");
}

TEST_F(ExtensionProcessTest, AQuickReadIsNotDelayedByAWait) {
    const std::int64_t stamp = nowMs();
    writeCache(stamp);
    ExtensionProcess extension(container, kFirefoxCaller);
    ASSERT_TRUE(extension.send(fmt::format(R"({{"action":"waitForUpdate","lastTimestamp":{}}})", stamp)));
    ASSERT_TRUE(extension.send(R"({"action":"get","id":"a"})"));
    // The wait can only end once the cache changes, and that happens after the read was answered.
    EXPECT_EQ(extension.reply(), R"({"node":{"id":"a","type":"bookmark","title":"A"}})");
    writeCache(stamp + 1, "[]");
    EXPECT_EQ(extension.reply(),
              fmt::format(R"({{"tree":[],"timestamp":{},"permissionStatus":"granted"}})", stamp + 1));
    extension.closeInput();
    EXPECT_EQ(extension.reply(), std::nullopt);
    EXPECT_EQ(extension.wait(), 0);
}

// The request under way is a wait that the test ends by updating the cache
// after the input ended.
TEST_F(ExtensionProcessTest, TheEndOfInputFinishesTheRequestsUnderWay) {
    struct Case {
        const char* name;
        std::string tail;
        int status;
    } cases[] = {
        {"end of input between frames", "", 0},
        {"a frame that claims 1 GiB", std::string("\x00\x00\x00\x40", 4), 1},
        {"input that ends inside a frame", frame(R"({"action":"get"})").substr(0, 9), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(200);
        ExtensionProcess extension(container, kFirefoxCaller);
        ASSERT_TRUE(extension.send(R"({"action":"waitForUpdate","lastTimestamp":200})"));
        ASSERT_TRUE(extension.sendRaw(c.tail));
        extension.closeInput();
        std::this_thread::sleep_for(50ms);
        writeCache(201, "[]");
        EXPECT_EQ(extension.reply(), R"({"tree":[],"timestamp":201,"permissionStatus":"granted"})");
        EXPECT_EQ(extension.reply(), std::nullopt);
        EXPECT_EQ(extension.wait(), c.status);
    }
}

TEST_F(ExtensionProcessTest, AReplyAboveOneMebibyteBecomesAnError) {
    writeCache(nowMs(),
               fmt::format(R"([{{"id":"big","type":"bookmark","title":"{}"}}])", std::string(1 << 20, 't')));
    EXPECT_EQ(exchange({R"({"action":"getTree"})"}), "{\"error\":\"reply_too_large\"}\n");
    EXPECT_EQ(exchange({R"({"action":"getChildren","parentId":"big"})"}), "{\"children\":[]}\n");
}

TEST_F(ExtensionProcessTest, CheckPermissionLongAfterTheLastEditWhileTheApplicationRuns) {
    writeCache(nowMs() - 3600 * 1000);
    EXPECT_EQ(exchange({R"({"action":"checkPermission"})"}),
              "{\"granted\":false,\"permissionStatus\":\"granted\"}\n");

    const int lock = ::open((container / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(exchange({R"({"action":"checkPermission"})"}),
              "{\"granted\":true,\"permissionStatus\":\"granted\"}\n");
    ::close(lock);
}

TEST_F(ExtensionProcessTest, OnlyAllowedCallersAreServed) {
    struct Case {
        std::vector<std::string> arguments;
        bool served;
    } cases[] = {
        {{}, false},
        {{"chrome-extension://someone-else/"}, false},
        {{"/tmp/manifest.json", "evil@example.org"}, false},
        {{"quorvane@app.quorvane"}, true},
        {kFirefoxCaller, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ExtensionProcess extension(container, c.arguments);
        // A refused caller may be gone before the request is written.
        EXPECT_TRUE(extension.send(R"({"action":"getIdentity"})") || !c.served);
        extension.closeInput();
        EXPECT_EQ(extension.reply(),
                  c.served ? std::optional<std::string>(R"({"identity":null})") : std::nullopt);
        const int status = extension.wait();
        EXPECT_EQ(status == 0, c.served) << status;
    }
}

TEST_F(ExtensionProcessTest, AClosedOutputDoesNotCrashTheHost) {
    writeCache(nowMs());
    ExtensionProcess extension(container, kFirefoxCaller);
    extension.closeOutput();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(extension.send(R"({"action":"getTree"})"));
    }
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
}

// The settings' tokens through the real keyring: the private one that
// scripts/with-keyring starts for the test run. Nothing else touches the token item.
TEST_F(ExtensionProcessTest, SettingsTokensLiveInTheKeyringAndNeverInTheFile) {
    const char* flag = std::getenv("QUORVANE_TEST_KEYRING");
    if (flag == nullptr || std::string_view(flag) != "1" || !SecretServiceKeychainBackend::serviceAnswers()) {
        GTEST_SKIP() << "no private Secret Service (run through scripts/run-tests or scripts/with-keyring)";
    }
    SecretServiceKeychainBackend keyring;
    const KeychainQuery tokenItem = KeychainManager::oauthTokenQuery();
    keyring.remove(tokenItem);
    root.write("container/storage_pagecellar_settings.json", R"({"theme":"light"})");

    EXPECT_EQ(exchange({R"({"action":"storageSet","items":{"pagecellar_settings":)"
                        R"({"theme":"dark","cloudSync":{"accessToken":"tok-7c1e","deviceName":"Mac"}}}})"}),
              "{\"success\":true,\"oldValues\":{\"pagecellar_settings\":{\"theme\":\"light\"}}}\n");
    EXPECT_EQ(root.read("container/storage_pagecellar_settings.json"),
              R"({"theme":"dark","cloudSync":{"deviceName":"Mac"}})");
    std::string stored;
    EXPECT_EQ(keyring.copyData(tokenItem, &stored), KeychainStatus::success);
    EXPECT_EQ(stored, R"({"accessToken":"tok-7c1e","refreshToken":null,"tokenExpiry":null})");

    // A later process merges the token back for the scripts.
    EXPECT_EQ(
        exchange({R"({"action":"storageGet","keys":"pagecellar_settings"})"}),
        R"({"pagecellar_settings":{"theme":"dark","cloudSync":{"deviceName":"Mac","accessToken":"tok-7c1e"}}})"
        "\n");
    EXPECT_EQ(root.read("container.stderr").find("tok-7c1e"), std::string::npos);
    keyring.remove(tokenItem);
}

TEST_F(ExtensionProcessTest, WithoutAKeyringTheSettingsAndTheirTokensStayAsTheyWere) {
    const std::string settings = R"({"theme":"light","cloudSync":{"deviceName":"Old"}})";
    root.write("container/storage_pagecellar_settings.json", settings);
    const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                            (root / "no-bus").string()};
    EXPECT_EQ(exchange({R"({"action":"storageSet","items":{"pagecellar_settings":)"
                        R"({"theme":"dark","cloudSync":{"accessToken":"tok-51d0","deviceName":"Mac"}}}})"},
                       noBus),
              "{\"error\":\"storageSet: token store failed\"}\n");
    EXPECT_EQ(root.read("container/storage_pagecellar_settings.json"), settings);
    EXPECT_EQ(exchange({R"({"action":"storageGet","keys":"pagecellar_settings"})"}, noBus),
              R"({"pagecellar_settings":{"theme":"light","cloudSync":{"deviceName":"Old"}}})"
              "\n");
    EXPECT_EQ(root.read("container.stderr").find("tok-51d0"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
