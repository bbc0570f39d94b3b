// The join against parsing its biggest input alone. The container holds a
// generated tree of 100k bookmarks with metadata for a tenth of the items,
// cloud-only and trashed entries. One full join (folders, bookmarks, child
// lists, root folders, as the popover's refresh runs it) should cost less
// than twice a plain parse of "bookmarks-cache.json".

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Join/SafariJoinAdapter.hpp"
#include "Platform/AtomicFile.hpp"
#include "fixture/ContainerFixture.hpp"

namespace {

using namespace quorvane;

class Container {
  public:
    Container() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-bench-join-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        fixtures::GeneratorOptions options;
        options.bookmarkCount = 100'000;
        options.metadataShare = 0.1;
        fixtures::generateContainer(options).writeTo(path_);
        cacheText_ = readWholeFile(path_ / "bookmarks-cache.json").value_or("");
    }
    ~Container() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    const std::string& cacheText() const { return cacheText_; }

    static Container& shared() {
        static Container container;
        return container;
    }

  private:
    std::filesystem::path path_;
    std::string cacheText_;
};

void BM_ParseCacheOnly(benchmark::State& state) {
    const std::string& text = Container::shared().cacheText();
    for (auto _ : state) {
        json::value document = json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCacheOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A new adapter for every join: it parses again only files whose bytes changed
// since its last read, and here none of them has been read before, as after a
// change of every file. Its construction (two small reads) is part of the time.
void BM_FullJoin(benchmark::State& state) {
    AppGroupManager appGroup(Container::shared().path());
    std::size_t items = 0;
    for (auto _ : state) {
        SafariJoinAdapter adapter(appGroup);
        auto folders = adapter.getAllFolders();
        auto bookmarks = adapter.getAllBookmarks();
        auto roots = SafariJoinAdapter::getRootFolders(folders);
        auto children = adapter.deriveChildRefs(folders, bookmarks);
        items = folders.size() + bookmarks.size();
        benchmark::DoNotOptimize(roots);
        benchmark::DoNotOptimize(children);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_FullJoin)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The stages of the join, to see where its time goes: loading the cache,
// loading and indexing it, the folder list from a new adapter (which parses
// everything it reads), the bookmark list after it (which parses only the
// bookmark metadata), the child lists.
void BM_JoinStage(benchmark::State& state) {
    static const char* const kStages[] = {"loadPlistCache", "load+buildPlistIndex", "getAllFolders (first)",
                                          "getAllBookmarks (second)", "deriveChildRefs"};
    AppGroupManager appGroup(Container::shared().path());
    SafariJoinAdapter adapter(appGroup);
    const auto folders = adapter.getAllFolders();
    const auto bookmarks = adapter.getAllBookmarks();
    state.SetLabel(kStages[state.range(0)]);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: {
                auto tree = adapter.loadPlistCache();
                benchmark::DoNotOptimize(tree);
                break;
            }
            case 1: {
                auto tree = adapter.loadPlistCache();
                auto index = adapter.buildPlistIndex(tree.value);
                benchmark::DoNotOptimize(index);
                break;
            }
            case 2: {
                SafariJoinAdapter fresh(appGroup);
                auto result = fresh.getAllFolders();
                benchmark::DoNotOptimize(result);
                break;
            }
            case 3: {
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
BENCHMARK(BM_JoinStage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two, measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto parse = times_.find("BM_ParseCacheOnly/min_time:2.000");
        auto join = times_.find("BM_FullJoin/min_time:2.000");
        if (parse != times_.end() && join != times_.end() && parse->second > 0) {
            std::printf("full join / cache parse = %.2f (goal: below 2)\n", join->second / parse->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Container::shared();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
