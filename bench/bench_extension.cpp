// A browser's one-shot message starts the extension, sends one request, reads
// one reply and lets the process end. This measures that whole run for
// "checkPermission" next to a run of /bin/true, the floor of any process start,
// and prints how many times as long the extension takes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tools/SpawnedProcess.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

extern char** environ;

namespace {

// A one-shot run may cost at most this many runs of /bin/true.
constexpr double kGoal = 4;

const std::string kExtension =
    std::string(QUORVANE_BUILD_DIR) +
    "/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";

// Starts `program`, writes `input` to its standard input, reads its standard
// output to the end and waits for it. Its standard error is discarded.
std::string runProcess(const std::string& program, std::vector<std::string> arguments,
                       const std::string& input) {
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
    ::waitpid(pid, &status, 0);
    return output;
}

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
    const std::vector<std::string> caller = {"/tmp/manifest.json", "quorvane@app.quorvane"};
    const std::string first = runProcess(kExtension, caller, frame);
    if (first.find("\"granted\":true") == std::string::npos) {
        state.SkipWithError("the extension did not grant access");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(runProcess(kExtension, caller, frame));
    }
}
BENCHMARK(BM_ExtensionCheckPermissionRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto extension = reporter.times.find("BM_ExtensionCheckPermissionRun/real_time");
    auto floor = reporter.times.find("BM_TrueRun/real_time");
    bool met = false;
    if (extension != reporter.times.end() && floor != reporter.times.end() && floor->second > 0) {
        const double ratio = extension->second / floor->second;
        met = ratio <= kGoal;
        std::printf("extension run / true run: %.2f (goal: at most %.0f)%s\n", ratio, kGoal,
                    met ? "" : "  MISSED");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return met ? 0 : 1;
}
