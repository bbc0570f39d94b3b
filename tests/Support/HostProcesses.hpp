#pragma once

// The real extension and application executables of the build, started over
// a container of the test's own.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support/TempDir.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "tools/SpawnedProcess.hpp"

namespace quorvane::testing {

// Polls `predicate` until it holds; false when `timeout` passed first.
inline bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The id of a process that has ended and been reaped, as a run killed
// earlier leaves its id in a name; -1 when none could be started.
inline pid_t endedProcessId() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    return pid > 0 && ::waitpid(pid, nullptr, 0) == pid ? pid : -1;
}

// Entries ("NAME=value") that preload a helper library of the tests' build
// ("password-home.so") into a started executable, ahead of the sanitizer's
// runtime, which is told to accept that.
inline std::vector<std::string> preloadEnvironment(std::string_view library) {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options =
        sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "";
    return {"LD_PRELOAD=" + (buildDirectory() / "tests" / library).string(),
            "ASAN_OPTIONS=" + options + "verify_asan_link_order=0"};
}

// Entries for a started executable whose password database answers with
// `home` as its user's home: the helper library that says so is preloaded.
// What the product places under the real home then lands in the test's.
inline std::vector<std::string> passwordHomeEnvironment(const std::filesystem::path& home) {
    std::vector<std::string> entries = preloadEnvironment("password-home.so");
    entries.push_back("QUORVANE_TEST_PASSWORD_HOME=" + home.string());
    return entries;
}

// One run of the extension the way a browser starts it. Its standard error
// goes to "<container>.stderr" beside the container.
class ExtensionProcess : public tools::SpawnedProcess {
  public:
    // `environment` holds "NAME=value" entries that replace the test's own.
    explicit ExtensionProcess(const std::filesystem::path& container,
                              const std::vector<std::string>& arguments = tools::firefoxCallerArguments(),
                              const std::vector<std::string>& environment = {})
        : SpawnedProcess(tools::bundledExtension(buildDirectory()),
                         options(container, arguments, environment)) {
        EXPECT_TRUE(started()) << tools::bundledExtension(buildDirectory());
    }

    // The next reply's body; nothing at the end of output or after `timeout`.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        bool cutShort = false;
        auto body = SpawnedProcess::reply(timeout, &cutShort);
        if (cutShort) {
            ADD_FAILURE() << "reply cut short";
        }
        return body;
    }

    // The exit status, or -1 after a signal or when it does not end in time.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto status = SpawnedProcess::wait(timeout);
        if (!status) {
            ADD_FAILURE() << "the extension did not exit";
            return -1;
        }
        return *status;
    }

  private:
    static Options options(const std::filesystem::path& container, const std::vector<std::string>& arguments,
                           std::vector<std::string> environment) {
        environment.push_back("QUORVANE_GROUP_CONTAINER=" + container.string());
        return Options{arguments,
                       std::move(environment),
                       container.parent_path() / (container.filename().string() + ".stderr"),
                       {}};
    }
};

}  // namespace quorvane::testing

namespace quorvane::testing {

// The tray application over a container and a bookmarks file, headless, with
// no keyring to talk to. Its home, config and data homes are "<container>.home"
// and inside it; its alerts are answered from `alertResponses` (by default
// none: every alert takes its last button, so nothing ever waits). Its output
// goes to "<container>.app.stdout" and "<container>.app.stderr" beside the
// container. `program` runs another copy of the application than the build's;
// `overrides` ("NAME=value") replace entries of its environment, such as the
// platform for one that runs on a display; a bare "NAME" leaves one out.
class ApplicationProcess : public tools::SpawnedProcess {
  public:
    // Without a "DBUS_SESSION_BUS_ADDRESS=" override (a bus of the test's
    // own) the application finds no session bus.
    ApplicationProcess(const std::filesystem::path& container, const std::filesystem::path& bookmarks,
                       const std::vector<std::string>& arguments = {},
                       const std::optional<std::filesystem::path>& program = std::nullopt,
                       const std::string& alertResponses = "", const std::vector<std::string>& overrides = {})
        : SpawnedProcess(program.value_or(tools::bundledApplication(buildDirectory())),
                         options(container, bookmarks, arguments, alertResponses, overrides)),
          container_(container) {
        EXPECT_TRUE(started()) << program.value_or(tools::bundledApplication(buildDirectory()));
    }

    ~ApplicationProcess() { terminate(); }

    // Whether it holds its lock and has published the bookmarks and their
    // first change events, by which time it listens for write requests.
    bool waitUntilReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(container_ / "bookmark-changes.json") && holdsLock()) {
                return true;
            }
            if (SpawnedProcess::wait(std::chrono::milliseconds(0))) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Asks it to quit as the session would; its exit status.
    std::optional<int> terminate() {
        signal(SIGTERM);
        return SpawnedProcess::wait(std::chrono::seconds(20));
    }

    // The extension's own probe of the lock.
    bool holdsLock() const { return SafariWebExtensionHandler::probeHostLock(container_); }

    // What the application runs with; a program that starts it for the test
    // (the desktop's opener) passes the same on. Alerts are answered from
    // `alertResponses` and never wait.
    static std::vector<std::string> environment(const std::filesystem::path& container,
                                                const std::filesystem::path& bookmarks,
                                                const std::string& alertResponses = "") {
        const std::string base = container.parent_path() / container.filename().string();
        return {"QUORVANE_GROUP_CONTAINER=" + container.string(),
                "QUORVANE_SAFARI_BOOKMARKS=" + bookmarks.string(), "QT_QPA_PLATFORM=offscreen",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + base + ".no-bus",
                // Browsers' host manifests, the desktop entry, the login item
                // and the Trash go to a home of the test's own.
                "HOME=" + base + ".home", "XDG_CONFIG_HOME=" + base + ".home/.config",
                "XDG_DATA_HOME=" + base + ".home/.local/share", "QUORVANE_ALERT_RESPONSES=" + alertResponses};
    }

  private:
    static Options options(const std::filesystem::path& container, const std::filesystem::path& bookmarks,
                           const std::vector<std::string>& arguments, const std::string& alertResponses,
                           const std::vector<std::string>& overrides) {
        const std::string base = container.parent_path() / container.filename().string();
        std::vector<std::string> entries;
        for (const std::string& entry : environment(container, bookmarks, alertResponses)) {
            const std::string name = entry.substr(0, entry.find('='));
            if (std::none_of(overrides.begin(), overrides.end(), [&](const std::string& override) {
                    return override.substr(0, override.find('=')) == name;
                })) {
                entries.push_back(entry);
            }
        }
        entries.insert(entries.end(), overrides.begin(), overrides.end());
        return Options{arguments, std::move(entries), base + ".app.stderr", base + ".app.stdout"};
    }

    std::filesystem::path container_;
};

}  // namespace quorvane::testing
