// The join against parsing its biggest input alone. The container holds a
// generated tree of 100k bookmarks with metadata for a tenth of the items,
// cloud-only and trashed entries. One full join (folders, bookmarks, child
// lists, root folders, as the popover's refresh runs it) should cost less
// than twice a plain parse of "bookmarks-cache.json".

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "JoinBenchContainer.hpp"

namespace {

using namespace quorvane;

using bench::fullJoinOnce;
using bench::median;
using bench::millisecondsOf;
using Container = bench::JoinBenchContainer;

// A plain parse of the cache text, the document dropped.
void parseCacheOnce(const std::string& text) {
    json::value document = json::parse(text);
    benchmark::DoNotOptimize(document);
}

void BM_ParseCacheOnly(benchmark::State& state) {
    const std::string& text = Container::shared().cacheText();
    for (auto _ : state) {
        parseCacheOnce(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCacheOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FullJoin(benchmark::State& state) {
    AppGroupManager appGroup(Container::shared().path());
    std::size_t items = 0;
    for (auto _ : state) {
        items = fullJoinOnce(appGroup);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_FullJoin)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The stages of the join, to see where its time goes: the folder list from a
// new adapter (which reads, parses and indexes everything it needs), the
// bookmark list after it (which reads the cache again and finds it unchanged),
// the child lists.
void BM_JoinStage(benchmark::State& state) {
    static const char* const kStages[] = {"getAllFolders (first)", "getAllBookmarks (second)",
                                          "deriveChildRefs"};
    AppGroupManager appGroup(Container::shared().path());
    SafariJoinAdapter adapter(appGroup);
    const auto folders = adapter.getAllFolders();
    const auto bookmarks = adapter.getAllBookmarks();
    state.SetLabel(kStages[state.range(0)]);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: {
                SafariJoinAdapter fresh(appGroup);
                auto result = fresh.getAllFolders();
                benchmark::DoNotOptimize(result);
                break;
            }
            case 1: {
                state.PauseTiming();
                auto fresh = std::make_unique<SafariJoinAdapter>(appGroup);
                fresh->getAllFolders();
                state.ResumeTiming();
                auto result = fresh->getAllBookmarks();
                benchmark::DoNotOptimize(result);
                state.PauseTiming();
                result = {};
                fresh.reset();
                state.ResumeTiming();
                break;
            }
            default: {
                auto result = adapter.deriveChildRefs(folders, bookmarks);
                benchmark::DoNotOptimize(result);
                break;
            }
        }
    }
}
BENCHMARK(BM_JoinStage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The goal's figure: parses and joins taken in turn, so that the machine's
// load at any moment weighs on both alike; the median of the pairs' ratios.
void printRatio() {
    constexpr int kPairs = 21;
    const std::string& text = Container::shared().cacheText();
    AppGroupManager appGroup(Container::shared().path());
    std::vector<double> parses;
    std::vector<double> joins;
    std::vector<double> ratios;
    for (int i = 0; i < kPairs; ++i) {
        parses.push_back(millisecondsOf([&] { parseCacheOnce(text); }));
        joins.push_back(millisecondsOf([&] { fullJoinOnce(appGroup); }));
        ratios.push_back(joins.back() / parses.back());
    }
    std::printf("%d interleaved pairs: cache parse %.1f ms, full join %.1f ms (medians)\n", kPairs,
                median(parses), median(joins));
    std::printf("full join / cache parse = %.2f (median of the pairs' ratios; goal: below 2)\n",
                median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Container::shared();
    benchmark::RunSpecifiedBenchmarks();
    printRatio();
    benchmark::Shutdown();
    return 0;
}
