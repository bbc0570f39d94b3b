// The sync engine's read pass over a generated file of 100k bookmarks, in one
// run with libplist 2.2's plist_from_bin on the same file:
//   - a changed pass (read, parse, encode, fingerprint, cache write, diff,
//     append) against plist_from_bin alone;
//   - an unchanged pass against a changed one;
//   - an unchanged pass over a file rewritten with the same bytes (no skip).
//
//   bench_sync_engine [--idle-cpu[=SECONDS]] [benchmark flags]
//
// --idle-cpu instead runs the engine with its real 0.5 s timer over the
// unchanged file for SECONDS (30) and prints the CPU it used (getrusage).

#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/Log.hpp"
#include "Platform/ThreadMainQueue.hpp"
#include "Sync/BookmarkDiffEngine.hpp"
#include "Sync/BookmarkSyncEngine.hpp"
#include "Sync/PackedForest.hpp"
#include "tools/BookmarkFileGenerator.hpp"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// Keeps the engine's log lines out of the benchmark's output.
class QuietSink final : public LogSink {
  public:
    void write(const LogRecord&) override {}
};

// Wraps the real reader and counts each readBookmarks call, so the engine benchmarks can check
// whether their passes read the file. The counter is atomic because idleCpu samples it from its
// own thread while the engine, driven through its own queue and timer, may be reading.
class CountingBridge final : public PlistBridge {
  public:
    using PlistBridge::PlistBridge;
    std::vector<BookmarkNode> readBookmarks() override {
        ++reads;
        return PlistBridge::readBookmarks();
    }
    std::atomic<int> reads{0};
};

// Paths under one temporary directory and the two encodings of the generated tree, all filled by
// prepare; main removes the directory in both modes.
struct World {
    std::filesystem::path dir;
    std::filesystem::path container;
    std::filesystem::path bookmarksPath;
    std::string bytesA;  // the generated file
    std::string bytesB;  // the same with one bookmark renamed
};

// Built on first use; main calls prepare before any benchmark or the idle run touches it.
World& world() {
    static World w;
    return w;
}

// Seconds per iteration, keyed by the registered benchmark name; RecordingReporter fills it and
// main reads it afterwards for the ratios.
std::map<std::string, double>& seconds() {
    static std::map<std::string, double> table;
    return table;
}

// Depth-first search, in Children array order, for the first dictionary that has both a
// URIDictionary and a WebBookmarkUUID; it sets that entry's title and stops, so only one title is
// changed. It returns false for a value that is not a dictionary and when no entry matches, and in
// that case bytesB is written from an untouched tree.
bool renameOneBookmark(PlistValue& item) {
    PlistDictionary* d = item.dictionary();
    if (d == nullptr) {
        return false;
    }
    if (PlistValue* uri = d->find("URIDictionary"); uri != nullptr && d->contains("WebBookmarkUUID")) {
        uri->dictionary()->set("title", PlistValue::fromString("Renamed for the benchmark"));
        return true;
    }
    if (PlistValue* children = d->find("Children"); children != nullptr && children->array() != nullptr) {
        for (PlistValue& child : *children->array()) {
            if (renameOneBookmark(child)) {
                return true;
            }
        }
    }
    return false;
}

void prepare() {
    World& w = world();
    // The process id in the name keeps two benchmark processes running at once from sharing or
    // deleting each other's files.
    w.dir = std::filesystem::temp_directory_path() / ("quorvane-bench-engine-" + std::to_string(getpid()));
    w.container = w.dir / "container";
    w.bookmarksPath = w.dir / "Bookmarks.plist";
    std::filesystem::create_directories(w.container);
    PlistValue tree = tools::BookmarkFileGenerator(100000, 1).generate();
    w.bytesA = BinaryPropertyList::write(tree);
    // The tree is changed in place, so bytesA must be encoded before this call and bytesB after
    // it.
    renameOneBookmark(tree);
    w.bytesB = BinaryPropertyList::write(tree);
}

// One engine whose passes run on the calling thread, so a tick is one pass.
struct Rig {
    // Members are built in declaration order, and engine comes last because it is given the queue,
    // notification center, executor, app group and bridge declared above it.
    ManualMainQueue mainQueue;
    InotifyNotificationCenter center{InotifyNotificationCenter::directoryInContainer(world().container)};
    StoreExecutor executor{"app.quorvane.bench.store"};
    AppGroupManager appGroup{world().container};
    std::shared_ptr<CountingBridge> bridge = std::make_shared<CountingBridge>(world().bookmarksPath);
    std::shared_ptr<BookmarkSyncEngine> engine = BookmarkSyncEngine::create(
        bridge, appGroup,
        {mainQueue, center, executor, Clock::system(), [](BookmarkSyncEngine::Task task) { task(); }});

    // Removing the change log and the cache means an engine built here finds nothing left by an
    // earlier Rig.
    Rig() {
        std::error_code ignored;
        std::filesystem::remove(world().container / "bookmark-changes.json", ignored);
        std::filesystem::remove(world().container / kBookmarksCacheFile, ignored);
    }
};

// Waits until what was handed to the release thread is freed.
void settleReleases() {
    std::promise<void> done;
    runOnReleaseThread([&done] { done.set_value(); });
    // Blocking here also keeps done alive until the release thread has set it, since the lambda
    // holds it by reference.
    done.get_future().wait();
}

void write(const std::string& bytes) {
    writeFileAtomically(world().bookmarksPath, bytes);
}

// The baseline: libplist parses bytesA, and the free is inside the timed loop too, so the figure
// covers building and freeing the tree.
void plistFromBin(benchmark::State& state) {
    const std::string& bytes = world().bytesA;
    for (auto _ : state) {
        plist_t node = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
        benchmark::DoNotOptimize(node);
        plist_free(node);
    }
}

// Only start() is timed; the file write and the Rig's construction happen while paused, and the
// block closes while still paused so the Rig's destruction is not counted either.
void firstPass(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            write(world().bytesA);
            Rig rig;
            state.ResumeTiming();
            rig.engine->start();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

// Alternating B, A, B, … makes each tick see content that differs from the previous pass. start()
// reads once before the loop, so ten iterations should give eleven reads.
void changedPass(benchmark::State& state) {
    write(world().bytesA);
    Rig rig;
    rig.engine->start();
    bool useB = true;
    for (auto _ : state) {
        state.PauseTiming();
        write(useB ? world().bytesB : world().bytesA);
        useB = !useB;
        state.ResumeTiming();
        rig.engine->tick();
    }
    if (rig.bridge->reads != static_cast<int>(state.iterations()) + 1) {
        state.SkipWithError("a pass did not read");
    }
}

void unchangedPass(benchmark::State& state) {
    write(world().bytesA);
    // The file is trusted to be untouched once its times are a second old.
    std::this_thread::sleep_for(1100ms);
    Rig rig;
    rig.engine->start();
    // This tick runs untimed after start(); the check below then requires that neither it nor any
    // timed tick read the file again.
    rig.engine->tick();
    for (auto _ : state) {
        rig.engine->tick();
    }
    if (rig.bridge->reads != 1) {
        state.SkipWithError("an unchanged pass read the file");
    }
}

// Writing the same bytes before every tick gives the file new times, so each timed pass reads and
// parses it although the content matches what the engine already holds.
void unchangedPassReading(benchmark::State& state) {
    write(world().bytesA);
    Rig rig;
    rig.engine->start();
    for (auto _ : state) {
        state.PauseTiming();
        write(world().bytesA);
        state.ResumeTiming();
        rig.engine->tick();
    }
}

// The parts of a changed pass, each on its own.
std::vector<BookmarkNode>& forestA() {
    // The first call rewrites the bookmarks file with bytesA, which is why partCompare reads
    // forestB from the file before it first calls forestA.
    static std::vector<BookmarkNode> nodes = [] {
        write(world().bytesA);
        return PlistBridge(world().bookmarksPath).readBookmarks();
    }();
    return nodes;
}

void partRead(benchmark::State& state) {
    write(world().bytesA);
    PlistBridge bridge(world().bookmarksPath);
    for (auto _ : state) {
        // Only the read is timed; clearing the nodes and waiting for the release thread happen
        // while paused.
        auto nodes = bridge.readBookmarks();
        benchmark::DoNotOptimize(nodes);
        state.PauseTiming();
        // The engine frees a replaced tree off its pass, and reads are half a
        // second apart: time each read on a settled heap.
        nodes.clear();
        settleReleases();
        state.ResumeTiming();
    }
}

void partEncode(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = BookmarkSyncEngine::encodeForest(forestA());
        benchmark::DoNotOptimize(text);
    }
}

void partFingerprint(benchmark::State& state) {
    // The text is encoded once outside the loop, so only the hashing is timed.
    const std::string text = BookmarkSyncEngine::encodeForest(forestA());
    for (auto _ : state) {
        benchmark::DoNotOptimize(BookmarkSyncEngine::fingerprint(text));
    }
}

// What the pass runs beside the encoding and the cache write: the kept tree
// unpacked, both indexed and compared, the new tree packed to be kept.
void partCompare(benchmark::State& state) {
    write(world().bytesB);
    const auto forestB = PlistBridge(world().bookmarksPath).readBookmarks();
    const PackedForest before(forestA());
    for (auto _ : state) {
        // The kept tree is unpacked inside the loop, as the pass does, so this figure includes the
        // unpack.
        auto result = BookmarkDiffEngine::diff(before.unpack(), forestB, {});
        PackedForest packed(forestB);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(packed);
    }
}

void partPack(benchmark::State& state) {
    for (auto _ : state) {
        PackedForest packed(forestA());
        benchmark::DoNotOptimize(packed);
    }
}

void partUnpack(benchmark::State& state) {
    const PackedForest packed(forestA());
    for (auto _ : state) {
        auto nodes = packed.unpack();
        benchmark::DoNotOptimize(nodes);
    }
}

void partIndex(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh Index each iteration, so every run indexes into an empty one.
        BookmarkDiffEngine::Index index;
        BookmarkDiffEngine::index(forestA(), nullptr, index);
        benchmark::DoNotOptimize(index);
    }
}

void partCacheWrite(benchmark::State& state) {
    const std::string text = BookmarkSyncEngine::encodeForest(forestA());
    AppGroupManager appGroup(world().container);
    for (auto _ : state) {
        // Each iteration writes the same text to the same cache file; the result goes to
        // DoNotOptimize so the call cannot be dropped.
        benchmark::DoNotOptimize(appGroup.writeJSONText(kBookmarksCacheFile, text));
    }
}

class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    // Failed runs and runs with no iterations are skipped. In whatever order the runs arrive, a
    // median replaces any stored value, while a plain iteration run only fills an empty slot; with
    // three repetitions, the first repetition's time is stored and the median then replaces it.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) {
                continue;
            }
            // With repetitions, the medians count.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) {
                continue;
            }
            std::string name = run.run_name.function_name;
            if (median || !seconds().contains(name)) {
                seconds()[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// User plus system CPU time of the whole process in seconds, covering all its threads; 0.4 s user
// and 0.1 s system give 0.5.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Unlike Rig, this engine gets a ThreadMainQueue and an empty task runner, so its passes run on
// its own timer rather than on calls to tick. start and stop go through mainQueue.sync so they run
// on that queue's thread.
int idleCpu(double duration) {
    write(world().bytesA);
    ThreadMainQueue mainQueue;
    InotifyNotificationCenter center{InotifyNotificationCenter::directoryInContainer(world().container)};
    StoreExecutor executor{"app.quorvane.bench.store"};
    AppGroupManager appGroup{world().container};
    auto bridge = std::make_shared<CountingBridge>(world().bookmarksPath);
    auto engine =
        BookmarkSyncEngine::create(bridge, appGroup, {mainQueue, center, executor, Clock::system(), {}});
    mainQueue.sync([&] { engine->start(); });
    // The first pass publishes the tree; after a second the file's signature
    // is trusted and the next pass keeps it.
    while (engine->previousTree()->empty()) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1600ms);
    const int readsBefore = bridge->reads;
    const double before = cpuSeconds();
    // The measured window opens only after the tree is published and the extra wait has passed, so
    // the start-up pass's CPU and reads are left out.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    const double used = cpuSeconds() - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int reads = bridge->reads - readsBefore;
    mainQueue.sync([&] { engine->stop(); });
    // The wait lets the read loop end before the queue, center, executor and bridge it was given
    // are destroyed when this function returns.
    while (engine->isReadLoopActive()) {
        std::this_thread::sleep_for(5ms);
    }
    // The percentage is CPU time over wall time for one core: 0.03 s of CPU in 30 s gives 0.100%.
    std::printf(
        "idle engine over the 100k file for %.1f s: %.3f s of CPU = %.3f%% of one core (goal: at most "
        "0.2%%); "
        "%d reads of the file\n",
        elapsed, used, 100.0 * used / elapsed, reads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<double> idleSeconds;
    std::vector<char*> rest;
    // The --idle-cpu forms are taken out, and everything else, argv[0] included, is passed on to
    // benchmark::Initialize. The atof parse gives 0 for text that is not a number, so
    // "--idle-cpu=abc" measures an empty window.
    for (int i = 0; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--idle-cpu") {
            idleSeconds = 30;
        } else if (argument.starts_with("--idle-cpu=")) {
            idleSeconds = std::atof(argv[i] + std::strlen("--idle-cpu="));
        } else {
            rest.push_back(argv[i]);
        }
    }
    // The count leaves out the trailing null pushed next, matching the argc and argv convention.
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    // The quiet sink is installed before prepare, so generating the file logs nothing either.
    LogRouting::setSink(std::make_shared<QuietSink>());
    prepare();
    int status = 0;
    if (idleSeconds) {
        status = idleCpu(*idleSeconds);
    } else {
        benchmark::Initialize(&restCount, rest.data());
        benchmark::RegisterBenchmark("plist_from_bin/100k", plistFromBin)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/readBookmarks/100k", partRead)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/encode/100k", partEncode)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/fingerprint/100k", partFingerprint)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/index/100k", partIndex)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/cache-write/100k", partCacheWrite)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/pack/100k", partPack)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/unpack/100k", partUnpack)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("part/compare/100k", partCompare)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("engine/first-pass/100k", firstPass)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("engine/changed-pass/100k", changedPass)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("engine/unchanged-pass/100k", unchangedPass)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("engine/unchanged-pass-rewritten/100k", unchangedPassReading)
            ->Unit(benchmark::kMillisecond);
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // operator[] gives 0 for a name with no stored result, such as a benchmark left out by a
        // filter or one that failed; the checks for a value above 0 then leave out that ratio.
        auto get = [](const char* name) { return seconds()[name]; };
        double changed = get("engine/changed-pass/100k");
        double library = get("plist_from_bin/100k");
        double unchanged = get("engine/unchanged-pass/100k");
        std::printf("\n100k file (%.1f MB):\n", static_cast<double>(world().bytesA.size()) / 1e6);
        if (changed > 0 && library > 0) {
            // For example, a changed pass of 0.080 s against 0.100 s for plist_from_bin prints
            // 0.80.
            std::printf("  changed pass / plist_from_bin alone: %.2f (goal: below 1)\n", changed / library);
        }
        if (double read = get("part/readBookmarks/100k"); read > 0 && library > 0) {
            std::printf("  of which the bookmarks-file reader alone / plist_from_bin: %.2f\n",
                        read / library);
        }
        if (changed > 0 && unchanged > 0) {
            // For example, an unchanged pass of 20 µs against a changed pass of 80 ms prints
            // 0.0250%.
            std::printf("  unchanged pass / changed pass: %.4f%% (goal: at most 1%%)\n",
                        100 * unchanged / changed);
        }
        std::printf("  (--idle-cpu measures the engine's CPU use over 30 s)\n");
        benchmark::Shutdown();
    }
    // Cleanup runs in both modes, after the benchmarks or after the idle measurement.
    std::error_code ignored;
    std::filesystem::remove_all(world().dir, ignored);
    return status;
}
