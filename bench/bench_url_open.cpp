// A "quorvane:" link opened while the application runs: the desktop's opener
// (xdg-open in a bare session) looks the scheme up in the user's MIME cache,
// starts the bundle's executable with the link, and that launch finds the
// lock held, tells the running application and exits. The goal is the whole
// of it within 2 s; the launch alone is timed beside it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/Percentile.hpp"
#include "bench/RunningApplication.hpp"
#include "tools/SpawnedProcess.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::bench::percentile;
using quorvane::bench::RunningApplication;
using quorvane::tools::SpawnedProcess;

const std::filesystem::path kBuild = QUORVANE_BUILD_DIR;

// A bare session: no desktop is detected, so the opener looks the scheme up
// in the user's MIME cache, and there is no browser to fall back on.
const std::vector<std::string> kBareSession = {
    "DISPLAY=:9999",     "WAYLAND_DISPLAY=",          "XDG_CURRENT_DESKTOP=",     "DESKTOP_SESSION=",
    "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "MATE_DESKTOP_SESSION_ID=", "XDG_MENU_PREFIX=",
    "BROWSER=false"};

// Runs a program with the application's environment to its end; its status.
int run(const RunningApplication& app, const std::filesystem::path& program,
        const std::vector<std::string>& arguments) {
    SpawnedProcess process(program, {arguments, app.environment(), {}, "/dev/null"});
    return process.wait(30s).value_or(-1);
}

RunningApplication& application() {
    static RunningApplication app(1000, kBareSession, [](const std::filesystem::path& root) {
        return std::filesystem::exists(root / "home/.local/share/applications/mimeinfo.cache");
    });
    return app;
}

void BM_OpenALinkWithXdgOpen(benchmark::State& state) {
    if (!application().ready()) {
        state.SkipWithError("the application did not start");
        return;
    }
    for (auto _ : state) {
        if (run(application(), "/usr/bin/xdg-open", {"quorvane://bench?x=1"}) != 0) {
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
        if (run(application(), quorvane::tools::bundledApplication(kBuild), {"quorvane://bench?x=1"}) != 0) {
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
