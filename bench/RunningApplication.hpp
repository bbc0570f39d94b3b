#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "tools/BookmarkFileGenerator.hpp"
#include "tools/SpawnedProcess.hpp"

namespace quorvane::bench {

// The built application over a generated bookmarks file, a container and a
// home of its own in a fresh temporary directory, removed at the end.
class RunningApplication {
  public:
    // `environment` is added to the application's; it is ready once it holds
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
        environment_.insert(environment_.end(), environment.begin(), environment.end());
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
