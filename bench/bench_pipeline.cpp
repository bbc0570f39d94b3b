// Writing Safari's bookmarks file through the whole guarded pipeline (the real
// iCloud gate, the bridge's read, the pipeline's read,
// backup, serialisation, replace, validation, audit) on a generated file of
// 100k bookmarks, next to a read of the same file by our codec and libplist
// 2.2's plist_to_bin alone on it, in one run. Prints the ratios the write path
// is held to, and the minor page faults of a create (fresh memory touched)
// against the file's size in pages.

#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/Log.hpp"
#include "SafariPlist/ICloudBookmarksDetection.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"
#include "tools/BookmarkFileGenerator.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

struct Setup {
    fs::path dir;
    fs::path plist;
    fs::path container;
    std::string bytes;
    std::vector<std::string> bookmarkIds;
    std::shared_ptr<PlistWriteSafetySubsystem> pipeline;
    std::unique_ptr<PlistBridge> bridge;
};

Setup& setup() {
    static Setup s;
    return s;
}

// Mean seconds per iteration, by benchmark name.
std::map<std::string, double>& meanSeconds() {
    static std::map<std::string, double> table;
    return table;
}

// Mean minor page faults per iteration, by benchmark name.
std::map<std::string, double>& meanFaults() {
    static std::map<std::string, double> table;
    return table;
}

// Of the whole process, every thread: the pipeline's own threads count too.
long minorFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void collectBookmarkIds(const PlistArray& items, std::vector<std::string>& ids) {
    for (const PlistValue& value : items) {
        const PlistDictionary& item = *value.dictionary();
        const PlistValue* type = item.find("WebBookmarkType");
        const PlistValue* uuid = item.find("WebBookmarkUUID");
        if (type != nullptr && type->string() == "WebBookmarkTypeLeaf" && uuid != nullptr && uuid->string()) {
            ids.emplace_back(*uuid->string());
        }
        if (const PlistArray* children = PlistBridge::itemArray(item.find("Children"))) {
            collectBookmarkIds(*children, ids);
        }
    }
}

// Each run starts from the generated file and an empty backups directory, so
// every write pays for a fresh backup.
void resetDisk() {
    Setup& s = setup();
    writeFileAtomically(s.plist, s.bytes);
    fs::remove_all(s.container);
    fs::create_directories(s.container);
}

template <typename Operation>
void timed(benchmark::State& state, const std::string& name, Operation operation) {
    double total = 0;
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetDisk();
        state.ResumeTiming();
        const long faultsBefore = minorFaults();
        auto start = std::chrono::steady_clock::now();
        operation();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        faults += minorFaults() - faultsBefore;
    }
    meanSeconds()[name] = total / static_cast<double>(state.iterations());
    meanFaults()[name] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}

void createOne(benchmark::State& state) {
    timed(state, "create",
          [] { setup().bridge->createBookmark("Bench", "https://bench.example/", "BookmarksBar"); });
}

void removeTenThousand(benchmark::State& state) {
    std::vector<std::string> ids;
    const auto& all = setup().bookmarkIds;
    for (std::size_t i = 0; i < 10000; ++i) {
        ids.push_back(all[i * all.size() / 10000]);
    }
    timed(state, "removeBatch", [&] { setup().bridge->removeBatch(ids); });
}

// The yardstick of a create: our read of the same file, the tree freed.
void readFile(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            PlistValue tree = BinaryPropertyList::read(setup().bytes);
            benchmark::DoNotOptimize(tree);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    meanSeconds()["read"] = total / static_cast<double>(state.iterations());
}

void libplistToBin(benchmark::State& state) {
    const std::string& bytes = setup().bytes;
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &out, &length);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    plist_free(node);
    meanSeconds()["plist_to_bin"] = total / static_cast<double>(state.iterations());
}

// The pipeline prints a dozen lines per write; they are not what is measured.
class Silence : public LogSink {
  public:
    void write(const LogRecord&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup& s = setup();
    s.dir = fs::temp_directory_path() / ("quorvane-bench-pipeline-" + std::to_string(getpid()));
    s.plist = s.dir / "Safari/Bookmarks.plist";
    s.container = s.dir / "container";
    fs::create_directories(s.plist.parent_path());
    PlistValue tree = tools::BookmarkFileGenerator(100000, 1).generate();
    s.bytes = BinaryPropertyList::write(tree);
    collectBookmarkIds(*tree.dictionary()->find("Children")->array(), s.bookmarkIds);

    // /bin/false stands in for launchctl: one child process per write, as on a Mac.
    auto detection = std::make_shared<ICloudBookmarksDetection>(
        std::make_shared<SystemICloudProbes>("/bin/false"), s.container / "icloud-optin.json");
    detection->bookmarksPlistURL = s.plist;
    auto backups = std::make_shared<PlistBackupManager>(s.container / "bookmarks-backups");
    s.pipeline = std::make_shared<PlistWriteSafetySubsystem>(backups, detection, s.plist,
                                                             s.container / "plist-write-audit.log");
    s.bridge = std::make_unique<PlistBridge>(s.plist, s.pipeline);

    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    // The read first: no teardown that a create leaves to other threads runs
    // into it, and the creates run in a process that has read the file, as
    // the application has before its first write.
    benchmark::RegisterBenchmark("read/ours/100k", readFile)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("pipeline/create/100k", createOne)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("pipeline/removeBatch-10000/100k", removeTenThousand)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    // Quadratic: one run takes seconds.
    benchmark::RegisterBenchmark("libplist/plist_to_bin/100k", libplistToBin)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& mean = meanSeconds();
    std::fprintf(stderr, "\nfile: %zu bytes, %zu bookmarks with a UUID\n", s.bytes.size(),
                 s.bookmarkIds.size());
    if (mean.contains("create") && mean.contains("plist_to_bin")) {
        std::fprintf(stderr,
                     "create through the pipeline: %.1f ms = %.3f of plist_to_bin (%.0f ms); goal < 0.1\n",
                     mean.at("create") * 1e3, mean.at("create") / mean.at("plist_to_bin"),
                     mean.at("plist_to_bin") * 1e3);
    }
    if (mean.contains("create") && mean.contains("read")) {
        std::fprintf(stderr, "create / read of the same file: %.1f ms / %.1f ms = %.2f; goal <= 8\n",
                     mean.at("create") * 1e3, mean.at("read") * 1e3, mean.at("create") / mean.at("read"));
    }
    if (meanFaults().contains("create")) {
        const double pages = static_cast<double>(s.bytes.size()) / 4096;
        std::fprintf(stderr,
                     "minor page faults per create: %.0f = %.2f of the file's %.0f 4 KiB pages; goal <= 3\n",
                     meanFaults().at("create"), meanFaults().at("create") / pages, pages);
    }
    if (mean.contains("create") && mean.contains("removeBatch")) {
        std::fprintf(stderr, "removeBatch of 10000: %.1f ms = %.2f creates; goal < 2\n",
                     mean.at("removeBatch") * 1e3, mean.at("removeBatch") / mean.at("create"));
    }

    std::error_code ignored;
    fs::remove_all(s.dir, ignored);
    benchmark::Shutdown();
    return 0;
}
