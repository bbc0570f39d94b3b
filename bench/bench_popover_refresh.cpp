// The popover's refresh against the join it is built on, over the same
// generated container as bench_join (100k bookmarks, metadata for a tenth of
// the items). A refresh reads the cache's status, joins, groups and publishes
// every collection; it should cost at most 1.5 times a full join, and the
// model should hold at most 1.15 times the heap of one adapter with one set
// of its results.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Join/AppGroupDataStore.hpp"
#include "JoinBenchContainer.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "PopoverBenchModel.hpp"
#include "Storage/DarwinNotifications.hpp"
#include "Storage/MainThreadWatchdog.hpp"

namespace {

using namespace quorvane;

using Container = bench::JoinBenchContainer;
using bench::LiveModel;
using bench::SilentSink;

// Bytes in use on the heap, large blocks of their own mapping included.
std::size_t heapInUse() {
    returnFreedMemoryNow();
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_Refresh(benchmark::State& state) {
    Container& container = Container::shared();
    AppGroupManager appGroup(container.path());
    LiveModel live(appGroup);
    for (auto _ : state) {
        state.PauseTiming();
        container.swapFiles();
        // The last refresh's records go on the release thread, and the memory
        // back to the system after them: not inside the next timed refresh.
        returnFreedMemoryNow();
        state.ResumeTiming();
        live.model().refresh();
    }
    state.counters["folders"] = static_cast<double>(live.model().folderById->size());
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->Iterations(5);

// The two figures the refresh is held to.
void printFigures() {
    Container& container = Container::shared();
    AppGroupManager appGroup(container.path());

    constexpr int kPairs = 21;
    std::vector<double> joins;
    std::vector<double> refreshes;
    std::vector<double> ratios;
    {
        LiveModel live(appGroup);
        for (int i = 0; i < kPairs; ++i) {
            // Each side starts where the application idles: whatever the side
            // before freed on the release thread, and the trim after it, done.
            // Left to their timing they land in either side and fault its
            // memory back in.
            returnFreedMemoryNow();
            joins.push_back(bench::millisecondsOf([&] { bench::fullJoinOnce(appGroup); }));
            container.swapFiles();
            returnFreedMemoryNow();
            refreshes.push_back(bench::millisecondsOf([&] { live.model().refresh(); }));
            ratios.push_back(refreshes.back() / joins.back());
        }
    }
    std::printf("%d interleaved pairs: full join %.1f ms, refresh %.1f ms (medians)\n", kPairs,
                bench::median(joins), bench::median(refreshes));
    std::printf("refresh / full join = %.2f (median of the pairs' ratios; goal: at most 1.5)\n",
                bench::median(ratios));

    const std::size_t referenceBase = heapInUse();
    std::size_t reference = 0;
    {
        container.swapFiles();
        SafariJoinAdapter adapter(appGroup);
        auto folders = adapter.getAllFolders();
        auto bookmarks = adapter.getAllBookmarks();
        auto roots = SafariJoinAdapter::getRootFolders(folders);
        auto children = adapter.deriveChildRefs(folders, bookmarks);
        reference = heapInUse() - referenceBase;
        benchmark::DoNotOptimize(roots);
        benchmark::DoNotOptimize(children);
    }
    const std::size_t modelBase = heapInUse();
    LiveModel live(appGroup);
    for (int i = 0; i < 3; ++i) {
        container.swapFiles();
        live.model().refresh();
    }
    const std::size_t model = heapInUse() - modelBase;
    std::printf("heap: one adapter with its results %.1f MB, the model after three refreshes %.1f MB\n",
                static_cast<double>(reference) / 1'048'576.0, static_cast<double>(model) / 1'048'576.0);
    std::printf("model / adapter with results = %.2f (goal: at most 1.15)\n",
                static_cast<double>(model) / static_cast<double>(reference));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LogRouting::setSink(std::make_shared<SilentSink>());
    Container::shared();
    benchmark::RunSpecifiedBenchmarks();
    printFigures();
    benchmark::Shutdown();
    return 0;
}
