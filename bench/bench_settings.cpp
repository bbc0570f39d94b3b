// The shell's two user-facing waits:
// - the Settings window, from construction to its first paint, offscreen
//   (goal: at most 100 ms);
// - the options flow with 20 manifests in 12 directories: from the click to
//   the browser launcher starting (goal: at most 20 ms), and how long the main
//   thread is busy meanwhile (goal: at most 2 ms). The launcher is two small
//   programs (the default-browser query, then the launch), stand-ins here, so
//   the time to the hand-over to them is reported too: the rest is process
//   start-up, which a loaded machine stretches.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "App/Browsers/ExtensionOptions.hpp"
#include "App/Settings/SettingsWindow.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "tools/SettingsFakes.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_settings";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_SettingsWindowFirstPaint(benchmark::State& state) {
    application();
    tools::SettingsStandIns standIns;
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        LaunchAtLoginSettingsModel model(standIns.items, "/Applications/Quorvane.app", "/home/user",
                                         standIns.defaults, [] {});
        SettingsWindow window(standIns.services(model));
        window.show();
        benchmark::DoNotOptimize(window.grab());
        const double elapsed = milliseconds(Clock::now() - start);
        worst = std::max(worst, elapsed);
        state.SetIterationTime(elapsed / 1000);
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_SettingsWindowFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

struct FlowFixture {
    FlowFixture() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        const PluginKitRegistry::Locations places{root / "home", root / "config", root / "system"};
        locations = places;
        // Our manifest in each of the 12 directories (one copy, enabled), and
        // eight manifests of other hosts beside them.
        const auto executable =
            root / "Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
        std::filesystem::create_directories(executable.parent_path());
        writeFileAtomically(executable, "#!/bin/sh\n", nullptr, 0755);
        PluginKitRegistry registry(mainQueue, places);
        int others = 0;
        for (const auto& directory : registry.manifestDirectories()) {
            std::filesystem::create_directories(directory);
            writeFileAtomically(directory / "app.quorvane.quorvane.extension.json",
                                serializeJson(json::object{{"name", "app.quorvane.quorvane.extension"},
                                                           {"path", executable.string()}}));
            if (others < 8) {
                writeFileAtomically(directory / ("org.example.other" + std::to_string(others++) + ".json"),
                                    R"({"name":"org.example.other","path":"/usr/bin/true"})");
            }
        }
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_directories(root / "container");
        writeFileAtomically(root / "bin/xdg-settings", "#!/bin/sh\necho firefox-esr.desktop\n", nullptr,
                            0755);
        writeFileAtomically(root / "bin/gtk-launch", "#!/bin/sh\n: > \"$(dirname \"$0\")/launched\"\n",
                            nullptr, 0755);
    }
    ~FlowFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
    PluginKitRegistry::Locations locations;
    ManualMainQueue mainQueue;
};

void BM_OptionsFlowClickToLauncher(benchmark::State& state) {
    FlowFixture fixture;
    PluginKitRegistry registry(fixture.mainQueue, fixture.locations);
    AppGroupManager appGroup(fixture.root / "container");
    class NoAlerts final : public ModalRunner {
        int runModal(const Alert& alert) override { return lastButton(alert); }
    } alerts;
    DesktopBrowserLauncher desktop(
        {(fixture.root / "bin/xdg-settings").string(), (fixture.root / "bin/gtk-launch").string()});
    // Notes when the flow hands over to the desktop's programs, whose own
    // start-up (two processes) the rest of the time is.
    class TimedLauncher final : public BrowserLaunching {
      public:
        explicit TimedLauncher(BrowserLaunching& next) : next_(next) {}
        void openBrowser() override {
            called = Clock::now();
            next_.openBrowser();
        }
        void openExtensionSettings() override {
            called = Clock::now();
            next_.openExtensionSettings();
        }
        std::atomic<Clock::time_point> called{};

      private:
        BrowserLaunching& next_;
    } browser(desktop);
    ExtensionOptions options(appGroup, registry, alerts, browser);
    const auto marker = fixture.root / "bin/launched";

    double worstTotal = 0;
    double worstBusy = 0;
    double worstHandOver = 0;
    for (auto _ : state) {
        std::filesystem::remove(marker);
        const auto start = Clock::now();
        Clock::duration busy{};
        options.open("settings=1", [] {});
        busy += Clock::now() - start;
        while (!std::filesystem::exists(marker)) {
            const auto before = Clock::now();
            fixture.mainQueue.runPending();
            busy += Clock::now() - before;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const double total = milliseconds(Clock::now() - start);
        const double handOver = milliseconds(browser.called.load() - start);
        worstHandOver = std::max(worstHandOver, handOver);
        worstTotal = std::max(worstTotal, total);
        worstBusy = std::max(worstBusy, milliseconds(busy));
        state.SetIterationTime(total / 1000);
        state.counters["main_busy_ms"] = milliseconds(busy);
    }
    state.counters["worst_ms"] = worstTotal;
    state.counters["worst_main_busy_ms"] = worstBusy;
    state.counters["worst_to_launcher_call_ms"] = worstHandOver;
}
BENCHMARK(BM_OptionsFlowClickToLauncher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
