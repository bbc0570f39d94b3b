// The popover's refresh waits on the main thread for the device grouping, and
// the favicon preload decodes the stored icons of the hosts shown. This
// measures one compute of our grouping script over a few and over many cloud
// sync roots, and one preload of a favicon file of 2000 icons, all shown
// (header-only decoder, so the figure is the file read, the parse and the base64).
// Beside a favicon file of a million tiny entries and 5,000 bookmarked hosts,
// none of them in it: the first look at the file, and the look at the same
// version again when a bookmark of a host that the file holds appears.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Join/FaviconStore.hpp"
#include "Join/SafariDeviceGrouping.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/MainQueue.hpp"
#include "bench/TinyFaviconFile.hpp"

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

// Arg 0: a new store's first look at the file; 1: a bookmark of a new host
// appears (and goes again, untimed).
void faviconTinyEntries(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvane-bench-favicons-tiny";
    std::filesystem::create_directories(dir);
    writeFileAtomically(dir / FaviconStore::kFaviconFileName, bench::tinyFaviconFile(1'000'000));
    AppGroupManager appGroup(dir);
    ManualMainQueue background;
    FaviconStore::Options options;
    options.background = &background;
    auto show = [&](FaviconStore& store, bool withNewHost) {
        store.preloadInBackground([withNewHost](const auto& visit) {
            for (int i = 0; i < 5000; ++i) {
                visit("https://site" + std::to_string(i) + ".example/");
            }
            if (withNewHost) {
                visit("https://999999/");
            }
        });
        background.runPending();
    };
    auto store = FaviconStore::create(appGroup, std::make_shared<PngHeaderImageDecoder>(), options);
    show(*store, false);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            auto fresh = FaviconStore::create(appGroup, std::make_shared<PngHeaderImageDecoder>(), options);
            show(*fresh, false);
        } else {
            show(*store, true);
            state.PauseTiming();
            show(*store, false);
            state.ResumeTiming();
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(faviconTinyEntries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
