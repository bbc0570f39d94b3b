// A bookmark write as the web extension sees it: the real extension executable
// queues a request, the running application carries it out on Safari's file
// and the extension replies with the result.
//
// - "create" over a generated file of 10k bookmarks, one extension run per
//   request (the browser's one-shot message): median and 95th percentile.
// - "createBatch" of 1,000 items over a generated file of 100k bookmarks.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "bench/Percentile.hpp"
#include "bench/RunningApplication.hpp"
#include "tools/BookmarkFileGenerator.hpp"
#include "tools/SpawnedProcess.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::bench::percentile;
using quorvane::bench::RunningApplication;
using quorvane::tools::SpawnedProcess;

const std::filesystem::path kBuild = QUORVANE_BUILD_DIR;

// One extension run with one message, as a browser's one-shot message; its reply.
std::string send(const RunningApplication& app, const std::string& message) {
    SpawnedProcess extension(quorvane::tools::bundledExtension(kBuild),
                             {quorvane::tools::firefoxCallerArguments(),
                              {"QUORVANE_GROUP_CONTAINER=" + app.container().string()},
                              {},
                              {}});
    extension.send(message);
    auto reply = extension.reply(60s);
    extension.closeInput();
    extension.wait(10s);
    return reply.value_or("");
}

void BM_CreateThroughTheExtension(benchmark::State& state) {
    static RunningApplication app(10000);
    if (!app.ready()) {
        state.SkipWithError("the application did not start");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        const std::string reply = send(
            app,
            fmt::format(
                R"({{"action":"create","title":"Bench {}","url":"https://bench.example/{}","parentId":"BookmarksBar"}})",
                n, n));
        ++n;
        if (reply.find("\"id\"") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply).c_str());
            return;
        }
    }
}
BENCHMARK(BM_CreateThroughTheExtension)
    ->Iterations(1)
    ->Repetitions(60)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CreateBatchOf1000(benchmark::State& state) {
    static RunningApplication app(100000);
    if (!app.ready()) {
        state.SkipWithError("the application did not start");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        std::string items;
        for (int i = 0; i < 1000; ++i) {
            items += fmt::format(
                R"({}{{"title":"Batch {}-{}","url":"https://batch.example/{}","parentId":"BookmarksBar"}})",
                i == 0 ? "" : ",", round, i, i);
        }
        ++round;
        const std::string reply = send(app, R"({"action":"createBatch","items":[)" + items + "]}");
        if (reply.find("\"results\"") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + reply.substr(0, 200)).c_str());
            return;
        }
    }
}
BENCHMARK(BM_CreateBatchOf1000)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
