// Reading and writing binary property lists: our codec against libplist 2.2
// and Python's plistlib, on generated bookmark files of 10k and 100k
// bookmarks, in one run. Prints the ratios and the peak memory of a read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "tools/BookmarkFileGenerator.hpp"

extern char** environ;

// While counting is on, allocations are counted, so the peak of live bytes
// during a read can be measured (malloc_usable_size includes the allocator's
// rounding). It is off while timing, so our code pays what libplist pays.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (!counting.load(std::memory_order_relaxed)) {
        return p;
    }
    auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t now = liveBytes.fetch_add(usable) + usable;
    std::int64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void uncounted(void* p) {
    if (p == nullptr) {
        return;
    }
    if (counting.load(std::memory_order_relaxed)) {
        liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}
}  // namespace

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

struct Sample {
    std::string name;
    std::size_t bookmarks;
    std::filesystem::path path;
    std::string bytes;
    PlistValue tree;
};

std::vector<Sample>& samples() {
    static std::vector<Sample> all;
    return all;
}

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
    plist_from_bin(sample->bytes.data(), static_cast<uint32_t>(sample->bytes.size()), &node);
    for (auto _ : state) {
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    plist_free(node);
}

// Runs plistlib in a child process; its read and write seconds, or nothing.
bool plistlibTimes(const Sample& sample, int repeats, double& read, double& write) {
    std::string script = std::string(QUORVANE_SOURCE_DIR) + "/bench/plistlib_timing.py";
    std::string path = sample.path.string();
    std::string count = std::to_string(repeats);
    char* argv[] = {const_cast<char*>("python3"), script.data(), path.data(), count.data(), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(output.c_str(), "%lf %lf", &read, &write) == 2;
}

class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/iterations:"));
                seconds()[name] = run.GetAdjustedRealTime() / 1e3;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvane-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (std::size_t bookmarks : {10000u, 100000u}) {
        Sample sample;
        sample.name = std::to_string(bookmarks / 1000) + "k";
        sample.bookmarks = bookmarks;
        sample.tree = tools::BookmarkFileGenerator(bookmarks, 1).generate();
        sample.bytes = BinaryPropertyList::write(sample.tree);
        sample.path = dir / ("Bookmarks-" + sample.name + ".plist");
        writeFileAtomically(sample.path, sample.bytes);
        samples().push_back(std::move(sample));
    }
    for (const Sample& sample : samples()) {
        const Sample* s = &sample;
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
    for (const Sample& sample : samples()) {
        double pyRead = 0;
        double pyWrite = 0;
        bool python = plistlibTimes(sample, sample.bookmarks >= 100000 ? 2 : 3, pyRead, pyWrite);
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

    const Sample& large = samples().back();
    counting.store(true);
    {
        PlistValue value = BinaryPropertyList::read(large.bytes);
        benchmark::DoNotOptimize(value);
    }
    counting.store(false);
    double parsePeak = static_cast<double>(peakBytes.load());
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
