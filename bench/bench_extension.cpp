// A browser's one-shot message starts the extension, sends one request, reads
// one reply and lets the process end. This measures that whole run for
// "checkPermission" next to a run of /bin/true, the floor of any process start,
// and prints how many times as long the extension takes.
//
// Then the same reads over a generated cache of 100k bookmarks, each set
// against a parse of that cache into a document in this process, the cost
// every read paid when it built the whole tree: one-shot "checkPermission",
// "get" and "getChildren" of a deep folder, and the processor time of a
// "waitForUpdate" that finds nothing new, against that of one "checkPermission".

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/JoinBenchContainer.hpp"
#include "tools/SpawnedProcess.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A one-shot run may cost at most this many runs of /bin/true.
constexpr double kGoal = 4;
// Over the 100k cache: a one-shot "checkPermission", and a "get" or
// "getChildren", at most this share of a document parse of the cache; an
// unchanged "waitForUpdate" at most this many times one "checkPermission"'s
// processor time.
constexpr double kCheckPermissionGoal = 0.25;
constexpr double kFindGoal = 0.5;
constexpr double kWaitGoal = 2;
constexpr int kRuns = 15;
// Pairs of one-shot runs, /bin/true's and the extension's.
constexpr int kPairs = 101;
constexpr int kWaitRuns = 2;

const std::string kExtension =
    std::string(QUORVANE_BUILD_DIR) +
    "/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";

// Starts `program`, writes `input` to its standard input, reads its standard
// output to the end and waits for it. Its standard error is discarded; its
// processor time (user and system) goes to `cpuMilliseconds` when asked.
std::string runProcess(const std::string& program, std::vector<std::string> arguments,
                       const std::string& input, double* cpuMilliseconds = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        std::perror("write");
    }
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (cpuMilliseconds != nullptr) {
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        *cpuMilliseconds = ms(usage.ru_utime) + ms(usage.ru_stime);
    }
    return output;
}

const std::vector<std::string> kCaller = {"/tmp/manifest.json", "quorvane@app.quorvane"};

std::string checkPermissionFrame() {
    return quorvane::tools::nativeMessageFrame(R"({"action":"checkPermission"})");
}

void BM_TrueRun(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(runProcess("/bin/true", {}, ""));
    }
}
BENCHMARK(BM_TrueRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExtensionCheckPermissionRun(benchmark::State& state) {
    const std::string frame = checkPermissionFrame();
    const std::string first = runProcess(kExtension, kCaller, frame);
    if (first.find("\"granted\":true") == std::string::npos) {
        state.SkipWithError("the extension did not grant access");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runProcess(kExtension, kCaller, frame));
    }
}
BENCHMARK(BM_ExtensionCheckPermissionRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The goal's figure: runs of /bin/true and of the extension taken in turn, so
// that the machine's load at any moment weighs on both alike; the median of
// the pairs' ratios. True when it is within the goal.
bool measureOneShotRatio() {
    const std::string frame = checkPermissionFrame();
    if (runProcess(kExtension, kCaller, frame).find("\"granted\":true") == std::string::npos) {
        std::fprintf(stderr, "the extension did not grant access\n");
        return false;
    }
    std::vector<double> floors, extensions, ratios;
    for (int pair = 0; pair < kPairs; ++pair) {
        floors.push_back(quorvane::bench::millisecondsOf([] { runProcess("/bin/true", {}, ""); }));
        extensions.push_back(
            quorvane::bench::millisecondsOf([&] { runProcess(kExtension, kCaller, frame); }));
        ratios.push_back(extensions.back() / floors.back());
    }
    const double ratio = quorvane::bench::median(ratios);
    std::printf("%d pairs in turn: true run %.2f ms, extension run %.2f ms (medians)\n", kPairs,
                quorvane::bench::median(floors), quorvane::bench::median(extensions));
    std::printf("extension run / true run: %.2f (median of the pairs' ratios; goal: at most %.0f)%s\n", ratio,
                kGoal, ratio <= kGoal ? "" : "  MISSED");
    return ratio <= kGoal;
}

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id of the deepest folder, the last of them in document order: a search
// for it goes through nearly the whole tree.
std::string deepFolderId(const quorvane::json::array& nodes, int depth, int& deepest) {
    std::string found;
    for (const auto& element : nodes) {
        const quorvane::json::object& node = element.as_object();
        if (const auto* children = quorvane::jsonObjectArray(node, "children")) {
            if (depth >= deepest) {
                deepest = depth;
                found = node.at("id").as_string().c_str();
            }
            int below = deepest;
            std::string inner = deepFolderId(*children, depth + 1, below);
            if (!inner.empty() && below >= deepest) {
                deepest = below;
                found = inner;
            }
        }
    }
    return found;
}

// The reads over a generated container of 100k bookmarks whose cache is fresh,
// as the application keeps it. True when every figure is within its goal.
bool measureLargeCache() {
    using namespace quorvane;
    bench::JoinBenchContainer& container = bench::JoinBenchContainer::shared();
    std::string cache = container.cacheText();
    const std::string generatedStamp = "\"timestamp\":1700000000000";
    const auto at = cache.find(generatedStamp);
    if (at == std::string::npos) {
        std::fprintf(stderr, "the generated cache has no timestamp where expected\n");
        return false;
    }
    const std::string stamp = std::to_string(nowMilliseconds());
    cache.replace(at, generatedStamp.size(), "\"timestamp\":" + stamp);
    writeFileAtomically(container.path() / "bookmarks-cache.json", cache);
    ::setenv("QUORVANE_GROUP_CONTAINER", container.path().c_str(), 1);

    auto document = parseJson(cache);
    int deepest = 0;
    const std::string folder = deepFolderId(*jsonObjectArray(document->as_object(), "tree"), 0, deepest);
    document.reset();

    const std::string checkPermission = checkPermissionFrame();
    const std::string get = tools::nativeMessageFrame(R"({"action":"get","id":")" + folder + R"("})");
    const std::string getChildren =
        tools::nativeMessageFrame(R"({"action":"getChildren","parentId":")" + folder + R"("})");
    if (runProcess(kExtension, kCaller, checkPermission).find("\"granted\":true") == std::string::npos ||
        runProcess(kExtension, kCaller, get).find(folder) == std::string::npos ||
        runProcess(kExtension, kCaller, getChildren).find("\"children\":[{") == std::string::npos) {
        std::fprintf(stderr, "the extension did not answer the 100k reads\n");
        return false;
    }

    std::vector<double> parse, checks, checkCpu, gets, children;
    for (int run = 0; run < kRuns; ++run) {
        parse.push_back(bench::millisecondsOf([&] { benchmark::DoNotOptimize(parseJson(cache)); }));
        double cpu = 0;
        checks.push_back(
            bench::millisecondsOf([&] { runProcess(kExtension, kCaller, checkPermission, &cpu); }));
        checkCpu.push_back(cpu);
        gets.push_back(bench::millisecondsOf([&] { runProcess(kExtension, kCaller, get); }));
        children.push_back(bench::millisecondsOf([&] { runProcess(kExtension, kCaller, getChildren); }));
    }
    // Asked with the cache's own stamp, it reads for its whole 5 s and finds nothing newer.
    const std::string waitForUpdate =
        tools::nativeMessageFrame(R"({"action":"waitForUpdate","lastTimestamp":)" + stamp + "}");
    std::vector<double> waitCpu;
    for (int run = 0; run < kWaitRuns; ++run) {
        double cpu = 0;
        if (runProcess(kExtension, kCaller, waitForUpdate, &cpu).find("noChange") == std::string::npos) {
            std::fprintf(stderr, "waitForUpdate did not wait\n");
            return false;
        }
        waitCpu.push_back(cpu);
    }

    const double parseMs = bench::median(parse);
    const double checkRatio = bench::median(checks) / parseMs;
    const double getRatio = bench::median(gets) / parseMs;
    const double childrenRatio = bench::median(children) / parseMs;
    const double waitRatio = bench::median(waitCpu) / bench::median(checkCpu);
    std::printf(
        "100k cache (%.1f MB), medians of %d runs: document parse %.1f ms; one-shot checkPermission "
        "%.1f ms (cpu %.1f ms), get %.1f ms, getChildren %.1f ms of folder %s; unchanged "
        "waitForUpdate cpu %.1f ms\n",
        static_cast<double>(cache.size()) / 1e6, kRuns, parseMs, bench::median(checks),
        bench::median(checkCpu), bench::median(gets), bench::median(children), folder.c_str(),
        bench::median(waitCpu));
    auto report = [](const char* what, double ratio, double goal) {
        std::printf("%s: %.2f (goal: at most %.2f)%s\n", what, ratio, goal, ratio <= goal ? "" : "  MISSED");
        return ratio <= goal;
    };
    bool met = report("100k checkPermission run / document parse", checkRatio, kCheckPermissionGoal);
    met = report("100k get run / document parse", getRatio, kFindGoal) && met;
    met = report("100k getChildren run / document parse", childrenRatio, kFindGoal) && met;
    met = report("100k unchanged waitForUpdate cpu / checkPermission cpu", waitRatio, kWaitGoal) && met;
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    // A container of our own with a fresh cache, so the run does the whole read.
    std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::ofstream(dir + "/bookmarks-cache.json")
        << R"({"timestamp":)" << now.count() << R"(,"permissionStatus":"granted","tree":[]})";
    ::setenv("QUORVANE_GROUP_CONTAINER", dir.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const bool met = measureOneShotRatio();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return measureLargeCache() && met ? 0 : 1;
}
