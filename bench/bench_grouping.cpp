// The popover's refresh waits on the main thread for the device grouping, and
// the favicon preload decodes the stored icons of the hosts shown. This
// measures one compute of our grouping script over a few and over many cloud
// sync roots, and one preload of a favicon file of 2000 icons, all shown
// (header-only decoder, so the figure is the file read, the parse and the base64).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Join/FaviconStore.hpp"
#include "Join/SafariDeviceGrouping.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/MainQueue.hpp"

namespace {

using namespace quorvane;

void groupingCompute(benchmark::State& state) {
    SafariDeviceGrouping grouping(std::filesystem::path(QUORVANE_BUILD_DIR) /
                                  "Quorvane.app/Contents/Resources");
    const char* browsers[] = {"Safari", "Chrome", "Firefox", "Edge"};
    json::object devices;
    std::vector<json::object> roots;
    for (int i = 0; i < state.range(0); ++i) {
        std::string id = "device-" + std::to_string(i);
        devices[id] =
            json::object{{"deviceName", "Machine " + std::to_string(i / 2) + " - " + browsers[i % 4]}};
        roots.push_back(json::object{{"id", "root-" + std::to_string(i)},
                                     {"name", browsers[i % 4]},
                                     {"cloudSourceDeviceId", id},
                                     {"isCloudSyncRoot", true}});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(grouping.computeGrouping(roots, devices, "device-0", true));
    }
}
BENCHMARK(groupingCompute)->Arg(6)->Arg(200)->Unit(benchmark::kMicrosecond);

void faviconPreload(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvane-bench-favicons";
    std::filesystem::create_directories(dir);
    const std::string onePixel =
        "data:image/png;base64,"
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
    json::object file;
    for (int i = 0; i < 2000; ++i) {
        file["https://site" + std::to_string(i) + ".example"] = json::object{{"default", onePixel}};
    }
    writeFileAtomically(dir / FaviconStore::kFaviconFileName, serializeJson(file));
    AppGroupManager appGroup(dir);
    ManualMainQueue background;
    FaviconStore::Options options;
    options.background = &background;
    for (auto _ : state) {
        // A new store reads the file afresh; every host is shown.
        auto store = FaviconStore::create(appGroup, std::make_shared<PngHeaderImageDecoder>(), options);
        store->preloadInBackground([](const auto& visit) {
            for (int i = 0; i < 2000; ++i) {
                visit("https://site" + std::to_string(i) + ".example/");
            }
        });
        background.runPending();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(faviconPreload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
