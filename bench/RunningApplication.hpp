#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/ProcessMemory.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "tools/BookmarkFileGenerator.hpp"
#include "tools/SpawnedProcess.hpp"

namespace quorvane::bench {

// User and system CPU time of a process, in clock ticks.
inline std::optional<long> cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14, stime 15.
    const auto end = text.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// Long enough for a pass's freed memory to have gone back, short enough to run often.
inline constexpr std::chrono::seconds kIdle{3};

// Idles, then reads the anonymous resident memory (RssAnon) of process `pid`,
// in bytes. Idle means at least kIdle, and then a whole second in which the
// process used (almost) no CPU: on a busy machine the passes over a file just
// written can take longer than that. After `patience` seconds the figure is
// read anyway.
inline std::optional<double> idleResidentAnonymousBytes(pid_t pid, int patience = 60) {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(kIdle);
    for (int second = 0; second < patience; ++second) {
        const auto before = cpuTicks(pid);
        std::this_thread::sleep_for(1s);
        const auto after = cpuTicks(pid);
        if (!before || !after) {
            return std::nullopt;
        }
        if (*after - *before <= 2) {
            break;
        }
    }
    const auto bytes = residentAnonymousBytes(pid);
    return bytes ? std::optional<double>(static_cast<double>(*bytes)) : std::nullopt;
}

// The built application over a generated bookmarks file, a container and a
// home of its own in a fresh temporary directory, removed at the end.
class RunningApplication {
  public:
    // `environment` is added to the application's, replacing the variables it
    // names (the bus, the home); it is ready once it holds
    // its lock, has published its change log and `alsoReady` (given the
    // temporary directory) holds.
    RunningApplication(std::size_t bookmarks, std::vector<std::string> environment = {},
                       std::function<bool(const std::filesystem::path&)> alsoReady = {}) {
        using namespace std::chrono_literals;
        std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-app-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = dir;
        container_ = root_ / "container";
        std::filesystem::create_directories(container_);
        const auto plist = root_ / "Bookmarks.plist";
        writeFileAtomically(plist,
                            BinaryPropertyList::write(tools::BookmarkFileGenerator(bookmarks, 7).generate()));
        // A home of its own: the application registers itself with the
        // browsers and the desktop there, never in the user's.
        environment_ = {"QUORVANE_GROUP_CONTAINER=" + container_.string(),
                        "QUORVANE_SAFARI_BOOKMARKS=" + plist.string(),
                        "QT_QPA_PLATFORM=offscreen",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
                        "HOME=" + (root_ / "home").string(),
                        "XDG_DATA_HOME=",
                        "XDG_CONFIG_HOME="};
        for (const std::string& entry : environment) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(environment_, [&](const std::string& set) { return set.starts_with(name); });
            environment_.push_back(entry);
        }
        app_ = std::make_unique<tools::SpawnedProcess>(
            tools::bundledApplication(QUORVANE_BUILD_DIR),
            tools::SpawnedProcess::Options{{}, environment_, {}, "/dev/null"});
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (std::filesystem::exists(container_ / "bookmark-changes.json") &&
                SafariWebExtensionHandler::probeHostLock(container_) && (!alsoReady || alsoReady(root_))) {
                ready_ = true;
                break;
            }
        }
    }
    ~RunningApplication() {
        using namespace std::chrono_literals;
        app_->signal(SIGTERM);
        app_->wait(20s);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return app_->pid(); }
    // The application's RssAnon once it idles, in bytes.
    std::optional<double> idleResident(int patience = 60) const {
        return idleResidentAnonymousBytes(app_->pid(), patience);
    }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& container() const { return container_; }
    // What the application runs with.
    const std::vector<std::string>& environment() const { return environment_; }

  private:
    std::filesystem::path root_;
    std::filesystem::path container_;
    std::vector<std::string> environment_;
    std::unique_ptr<tools::SpawnedProcess> app_;
    bool ready_ = false;
};

}  // namespace quorvane::bench
