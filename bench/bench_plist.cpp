// Reading and writing binary property lists: our codec against libplist 2.2
// and Python's plistlib, on generated bookmark files of 10k and 100k
// bookmarks, in one run. Prints the ratios and the peak memory of a read, and
// times our write in a fresh heap: in a child process of its own per sample,
// which reads the file and then writes its tree once, as a process that
// writes now and then does, with none of the memory of earlier writes at hand.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/HugePages.hpp"
#include "tools/BookmarkFileGenerator.hpp"

// Passed to `posix_spawnp` so that child processes inherit this process's environment, including
// the PATH that is searched for python3.
extern char** environ;

// While counting is on, allocations are counted, so the peak of live bytes
// during a read can be measured (malloc_usable_size includes the allocator's
// rounding; the large buffers the codec maps on its own count as mapped). It
// is off while timing, so our code pays what libplist pays.
namespace {
// While `counting` is true, `liveBytes` tracks usable bytes currently allocated through global
// new. `peakBytes` keeps the highest value of that total plus the codec's mapped bytes.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* counted(std::size_t size) {
    // A zero-byte request becomes one byte, so each call yields a distinct non-null pointer. A
    // failure throws `bad_alloc`, as global new must.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (!counting.load(std::memory_order_relaxed)) {
        return p;
    }
    auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
    // `fetch_add` returns the old total, so `usable` is added again to get the new one. The
    // huge-page mapped bytes are added on top of that sum at each count, not accumulated.
    std::int64_t now = liveBytes.fetch_add(usable) + usable +
                       static_cast<std::int64_t>(quorvane::hugePageAlignedMappedBytes());
    std::int64_t peak = peakBytes.load();
    // On failure, `compare_exchange_weak` reloads `peak`. The loop therefore ends once either this
    // thread has stored `now` or another thread has recorded a value at least as high.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void uncounted(void* p) {
    // Deleting null must do nothing.
    if (p == nullptr) {
        return;
    }
    if (counting.load(std::memory_order_relaxed)) {
        // This subtracts the block's own usable size, so it mirrors what `counted` added for the
        // same pointer.
        liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}
}  // namespace

// These replace every global new and delete in the program, the benchmark library's included. The
// sized forms ignore the size and rely on `malloc_usable_size` instead.
void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

using namespace quorvane;

namespace {

// One generated file: `tree` is its contents in memory, `bytes` is our binary encoding of it, and
// `path` is the same bytes on disk for child processes to read.
struct Sample {
    std::string name;
    std::size_t bookmarks;
    std::filesystem::path path;
    std::string bytes;
    PlistValue tree;
};

// The benchmarks keep pointers into this vector. It is filled completely before any registration
// and never grows afterwards, so those pointers stay valid.
std::vector<Sample>& samples() {
    static std::vector<Sample> all;
    return all;
}

// Real seconds per iteration, keyed by benchmark name without the "/iterations:" suffix.
// `RecordingReporter` fills it in.
std::map<std::string, double>& seconds() {
    static std::map<std::string, double> table;
    return table;
}

void oursRead(benchmark::State& state, const Sample* sample) {
    for (auto _ : state) {
        PlistValue value = BinaryPropertyList::read(sample->bytes);
        benchmark::DoNotOptimize(value);
    }
}

void oursWrite(benchmark::State& state, const Sample* sample) {
    for (auto _ : state) {
        // Every iteration writes the same tree in one process, so the heap is already warm from
        // earlier iterations. The fresh-heap figures below measure the other case.
        std::string bytes = BinaryPropertyList::write(sample->tree);
        benchmark::DoNotOptimize(bytes);
    }
}

void libplistRead(benchmark::State& state, const Sample* sample) {
    for (auto _ : state) {
        plist_t node = nullptr;
        plist_from_bin(sample->bytes.data(), static_cast<uint32_t>(sample->bytes.size()), &node);
        benchmark::DoNotOptimize(node);
        plist_free(node);
    }
}

void libplistWrite(benchmark::State& state, const Sample* sample) {
    plist_t node = nullptr;
    // The tree is parsed once, outside the loop, so only `plist_to_bin` is timed.
    plist_from_bin(sample->bytes.data(), static_cast<uint32_t>(sample->bytes.size()), &node);
    for (auto _ : state) {
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        // The output buffer is released with `std::free`.
        std::free(bytes);
    }
    plist_free(node);
}

// The child's side of a fresh-heap sample: reads the file, frees its bytes,
// writes the tree once and prints the seconds and minor page faults of that
// write alone.
int freshWrite(const char* path) {
    // A failed read makes the child exit with status 1, which `outputOf` turns into nothing.
    std::optional<std::string> bytes = readWholeFile(path, nullptr, kMaxBookmarksFileBytes);
    if (!bytes) {
        return 1;
    }
    PlistValue tree = BinaryPropertyList::read(*bytes);
    // Only the tree stays live during the write, as in a process that read the file earlier.
    bytes.reset();
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::string written = BinaryPropertyList::write(tree);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    benchmark::DoNotOptimize(written);
    // This prints "seconds faults" on one line, the form `freshWrites` parses with `sscanf`.
    std::printf("%.6f %ld\n", seconds, after.ru_minflt - before.ru_minflt);
    return 0;
}

// Runs a program with its output on a pipe; its output, or nothing when it
// could not be run or failed.
std::optional<std::string> outputOf(const char* program, std::vector<std::string> arguments) {
    // The argument vector is the program name, then the arguments, then a null terminator.
    // `arguments` is taken by value so `data()` yields writable `char*`.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // `dup2` puts the pipe's write end on the child's stdout, and the copy does not carry
    // O_CLOEXEC, so it survives the exec. The original pipe descriptors are closed by the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading; otherwise the read loop would never see end
    // of file. If the spawn failed, this close makes the loop end at once.
    close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0) {
        return std::nullopt;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, or one that exits nonzero, yields nothing, and its output is
    // dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

struct FreshWrites {
    double medianSeconds = 0;
    long medianFaults = 0;
};

// One child process per sample; the medians, or nothing.
std::optional<FreshWrites> freshWrites(const Sample& sample, int samples) {
    std::vector<double> seconds;
    std::vector<long> faults;
    for (int i = 0; i < samples; ++i) {
        // This runs this same binary again through /proc/self/exe with --fresh-write. `main`
        // checks that flag before anything else, so the child runs `freshWrite` and no benchmarks.
        std::optional<std::string> output =
            outputOf("/proc/self/exe", {"--fresh-write", sample.path.string()});
        double time = 0;
        long count = 0;
        // A single failed or unparsable sample drops the whole set.
        if (!output || std::sscanf(output->c_str(), "%lf %ld", &time, &count) != 2) {
            return std::nullopt;
        }
        seconds.push_back(time);
        faults.push_back(count);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(faults.begin(), faults.end());
    // For five samples the index is 5 / 2 = 2, the middle value. The two vectors are sorted
    // independently, so the median time and the median fault count can come from different
    // children.
    return FreshWrites{seconds[seconds.size() / 2], faults[faults.size() / 2]};
}

// Runs plistlib in a child process; its read and write seconds, or nothing.
bool plistlibTimes(const Sample& sample, int repeats, double& read, double& write) {
    std::optional<std::string> output =
        outputOf("python3", {std::string(QUORVANE_SOURCE_DIR) + "/bench/plistlib_timing.py",
                             sample.path.string(), std::to_string(repeats)});
    // The script is expected to print read and write seconds separated by a space. Anything else
    // yields false.
    return output && std::sscanf(output->c_str(), "%lf %lf", &read, &write) == 2;
}

class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows, and runs that reported an error, are left out of the table.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string name = run.benchmark_name();
                // `Iterations(1)` adds "/iterations:1" to the name, so
                // "write/libplist/100k/iterations:1" is stored as "write/libplist/100k", the key
                // `main` looks up. Names without the suffix are kept whole, since `find` returns
                // npos.
                name = name.substr(0, name.find("/iterations:"));
                // The run's time is in the benchmark's unit, milliseconds here, so dividing by 1e3
                // gives seconds.
                seconds()[name] = run.GetAdjustedRealTime() / 1e3;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // This check must come before `benchmark::Initialize`, so a child process neither parses
    // benchmark flags nor runs benchmarks.
    if (argc == 3 && std::strcmp(argv[1], "--fresh-write") == 0) {
        return freshWrite(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvane-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (std::size_t bookmarks : {10000u, 100000u}) {
        Sample sample;
        sample.name = std::to_string(bookmarks / 1000) + "k";
        sample.bookmarks = bookmarks;
        sample.tree = tools::BookmarkFileGenerator(bookmarks, 1).generate();
        // The bytes come from our own writer, so every reader and writer below parses the same
        // file.
        sample.bytes = BinaryPropertyList::write(sample.tree);
        sample.path = dir / ("Bookmarks-" + sample.name + ".plist");
        writeFileAtomically(sample.path, sample.bytes);
        samples().push_back(std::move(sample));
    }
    for (const Sample& sample : samples()) {
        const Sample* s = &sample;
        // `s` is passed to the benchmark function as an extra argument on every run.
        benchmark::RegisterBenchmark(("read/ours/" + s->name).c_str(), oursRead, s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("read/libplist/" + s->name).c_str(), libplistRead, s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/ours/" + s->name).c_str(), oursWrite, s)
            ->Unit(benchmark::kMillisecond);
        auto* slow = benchmark::RegisterBenchmark(("write/libplist/" + s->name).c_str(), libplistWrite, s);
        slow->Unit(benchmark::kMillisecond);
        if (s->bookmarks >= 100000) {
            // Quadratic: one run takes seconds.
            slow->Iterations(1);
        }
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-6s %10s %12s %12s %12s %12s\n", "file", "bytes", "read/lib", "read/py", "write/lib",
                "write/py");
    std::map<std::string, double> pyWrites;
    for (const Sample& sample : samples()) {
        double pyRead = 0;
        double pyWrite = 0;
        // The large file gets two repeats instead of three.
        bool python = plistlibTimes(sample, sample.bookmarks >= 100000 ? 2 : 3, pyRead, pyWrite);
        if (python) {
            pyWrites[sample.name] = pyWrite;
        }
        // `operator[]` yields 0 for a benchmark that did not run, for example one excluded by a
        // filter.
        auto get = [&](const std::string& what) { return seconds()[what + "/" + sample.name]; };
        double ourRead = get("read/ours");
        double ourWrite = get("write/ours");
        std::printf("%-6s %10zu %11.1fx %11.1fx %11.1fx %11.1fx\n", sample.name.c_str(), sample.bytes.size(),
                    get("read/libplist") / ourRead, python ? pyRead / ourRead : 0.0,
                    get("write/libplist") / ourWrite, python ? pyWrite / ourWrite : 0.0);
        if (!python) {
            std::printf("       (python3 with plistlib did not run)\n");
        }
    }
    std::printf("(ratios: how many times longer the peer takes than our codec)\n");

    constexpr int kFreshSamples = 5;
    std::printf("\nour write in a fresh heap (a child process per sample, its first write; median of %d)\n",
                kFreshSamples);
    for (const Sample& sample : samples()) {
        std::optional<FreshWrites> fresh = freshWrites(sample, kFreshSamples);
        if (!fresh) {
            std::printf("%-6s (the child process did not run)\n", sample.name.c_str());
            continue;
        }
        std::printf("%-6s %8.1f ms, %ld minor page faults", sample.name.c_str(), fresh->medianSeconds * 1e3,
                    fresh->medianFaults);
        if (pyWrites.contains(sample.name)) {
            // The ratio is plistlib's write time over our median fresh-heap time. For example, 900
            // ms against 60 ms prints 15.0x.
            std::printf("; plistlib's dumps %.0f ms, %.1fx longer%s", pyWrites[sample.name] * 1e3,
                        pyWrites[sample.name] / fresh->medianSeconds,
                        sample.bookmarks >= 100000 ? "; goal >= 10x" : "");
        }
        std::printf("\n");
    }

    // `samples()` was filled with 10k first, then 100k, so the last entry is the 100k file.
    const Sample& large = samples().back();
    // Counting covers only this one read. `liveBytes` has stayed 0 until here, so the peak
    // measures what the read allocates, plus the mapped bytes.
    counting.store(true);
    {
        PlistValue value = BinaryPropertyList::read(large.bytes);
        benchmark::DoNotOptimize(value);
    }
    counting.store(false);
    double parsePeak = static_cast<double>(peakBytes.load());
    // The first ratio counts the tree alone. The second adds the file's bytes, which a reader
    // holds while parsing.
    double size = static_cast<double>(large.bytes.size());
    std::printf(
        "\npeak memory reading the %s file (%.1f MB): %.2fx the file for the tree, %.2fx with the file's "
        "bytes\n",
        large.name.c_str(), size / 1e6, parsePeak / size, (parsePeak + size) / size);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    benchmark::Shutdown();
    return 0;
}
