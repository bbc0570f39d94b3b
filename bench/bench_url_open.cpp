// A "quorvane:" link opened while the application runs: the desktop's opener
// (xdg-open in a bare session) looks the scheme up in the user's MIME cache,
// starts the bundle's executable with the link, and that launch finds the
// lock held, tells the running application and exits. The goal is the whole
// of it within 2 s; the launch alone is timed beside it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "bench/Percentile.hpp"
#include "tools/BookmarkFileGenerator.hpp"
#include "tools/SpawnedProcess.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::bench::percentile;
using quorvane::tools::SpawnedProcess;

const std::filesystem::path kBuild = QUORVANE_BUILD_DIR;

// The application over a container, bookmarks and home of its own.
class RunningApplication {
  public:
    RunningApplication() {
        std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-url-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = dir;
        const auto container = root_ / "container";
        std::filesystem::create_directories(container);
        const auto plist = root_ / "Bookmarks.plist";
        quorvane::writeFileAtomically(plist, quorvane::BinaryPropertyList::write(
                                                 quorvane::tools::BookmarkFileGenerator(1000, 7).generate()));
        environment_ = {"QUORVANE_GROUP_CONTAINER=" + container.string(),
                        "QUORVANE_SAFARI_BOOKMARKS=" + plist.string(),
                        "QT_QPA_PLATFORM=offscreen",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
                        "HOME=" + (root_ / "home").string(),
                        "XDG_DATA_HOME=",
                        "XDG_CONFIG_HOME=",
                        "DISPLAY=:9999",
                        "WAYLAND_DISPLAY=",
                        "XDG_CURRENT_DESKTOP=",
                        "DESKTOP_SESSION=",
                        "KDE_FULL_SESSION=",
                        "GNOME_DESKTOP_SESSION_ID=",
                        "MATE_DESKTOP_SESSION_ID=",
                        "XDG_MENU_PREFIX=",
                        "BROWSER=false"};
        app_ = std::make_unique<SpawnedProcess>(quorvane::tools::bundledApplication(kBuild),
                                                SpawnedProcess::Options{{}, environment_, {}, "/dev/null"});
        const auto cache = root_ / "home/.local/share/applications/mimeinfo.cache";
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            if (quorvane::SafariWebExtensionHandler::probeHostLock(container) &&
                std::filesystem::exists(cache)) {
                ready_ = true;
                break;
            }
        }
    }
    ~RunningApplication() {
        app_->signal(SIGTERM);
        app_->wait(20s);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    bool ready() const { return ready_; }

    // Runs a program with the application's environment to its end; its status.
    int run(const std::filesystem::path& program, const std::vector<std::string>& arguments) const {
        SpawnedProcess process(program, {arguments, environment_, {}, "/dev/null"});
        return process.wait(30s).value_or(-1);
    }

  private:
    std::filesystem::path root_;
    std::vector<std::string> environment_;
    std::unique_ptr<SpawnedProcess> app_;
    bool ready_ = false;
};

RunningApplication& application() {
    static RunningApplication app;
    return app;
}

void BM_OpenALinkWithXdgOpen(benchmark::State& state) {
    if (!application().ready()) {
        state.SkipWithError("the application did not start");
        return;
    }
    for (auto _ : state) {
        if (application().run("/usr/bin/xdg-open", {"quorvane://bench?x=1"}) != 0) {
            state.SkipWithError("the opener failed");
            return;
        }
    }
}

void BM_DuplicateLaunchWithALink(benchmark::State& state) {
    if (!application().ready()) {
        state.SkipWithError("the application did not start");
        return;
    }
    for (auto _ : state) {
        if (application().run(quorvane::tools::bundledApplication(kBuild), {"quorvane://bench?x=1"}) != 0) {
            state.SkipWithError("the duplicate launch failed");
            return;
        }
    }
}

#define URL_OPEN_BENCHMARK(name)                                                                     \
    BENCHMARK(name)                                                                                  \
        ->Iterations(1)                                                                              \
        ->Repetitions(20)                                                                            \
        ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); }) \
        ->ReportAggregatesOnly(true)                                                                 \
        ->UseRealTime()                                                                              \
        ->Unit(benchmark::kMillisecond)

URL_OPEN_BENCHMARK(BM_OpenALinkWithXdgOpen);
URL_OPEN_BENCHMARK(BM_DuplicateLaunchWithALink);

}  // namespace

BENCHMARK_MAIN();
