// The desktop search index over a generated container of 100k bookmarks.
// Goals: a cold run (wipe, index everything, commit, snapshot) within 2 s, of
// which the main thread's share stays within 10 ms; a later run over
// unchanged items changes no row and skips the snapshot write; a query
// within 5 ms at the 95th percentile. Also shown: the first run of the next
// launch, which wipes the filled index and fills it again, and the open of
// the filled index with its check. Over a private bus: the provider answers
// a query too long to read with no results within 50 ms, and the main
// thread's share of any call stays under 10 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/DesktopSearch/SearchProvider.hpp"
#include "App/DesktopSearch/SpotlightIndexer.hpp"
#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "Join/SafariJoinAdapter.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "fixture/ContainerFixture.hpp"
#include "tests/Support/PrivateBus.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

std::filesystem::path makeTemporaryDirectory(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// The joined records of the generated container, made once.
struct Records {
    Records() {
        std::filesystem::path container = makeTemporaryDirectory("quorvane-bench-spotlight-XXXXXX");
        fixtures::GeneratorOptions options;
        options.bookmarkCount = 100'000;
        fixtures::generateContainer(options).writeTo(container);
        AppGroupManager appGroup(container);
        SafariJoinAdapter adapter(appGroup);
        inputs = SpotlightInputs::of(adapter.getAllBookmarks(), adapter.getAllFolders());
        std::error_code ignored;
        std::filesystem::remove_all(container, ignored);
    }
    static Records& shared() {
        static Records records;
        return records;
    }
    SpotlightInputs inputs;
};

struct Source final : SpotlightSource {
    std::vector<Subscription> observe(std::function<void()> changed) override {
        observer = std::move(changed);
        observer();
        return {};
    }
    SpotlightInputs inputs() const override { return Records::shared().inputs; }
    std::function<void()> observer;
};

// One indexer over a real index file; the main thread is the benchmark's,
// and what runs on it is timed.
struct Harness {
    explicit Harness(const std::filesystem::path& dir) {
        auto store = std::make_unique<SqliteSearchIndex>(dir / kSearchIndexFileName, main);
        index = store.get();
        indexer = std::make_unique<SpotlightIndexer>(SpotlightIndexer::Dependencies{
            source, std::move(store), std::nullopt, dir, main, builder, std::chrono::nanoseconds(0)});
        main.adoptCurrentThread();
    }

    // Runs the main queue until a run has been applied; returns the main
    // thread's busy time.
    Clock::duration runUntilApplied(std::size_t appliedBefore) {
        Clock::duration busy{};
        while (indexer->snapshotWrites() + indexer->snapshotWritesSkipped() == appliedBefore) {
            auto start = Clock::now();
            if (main.runPending() > 0) {
                busy += Clock::now() - start;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return busy;
    }

    ManualMainQueue main;
    SerialQueueExecutor builder{"app.quorvane.SpotlightIndexer"};
    Source source;
    SqliteSearchIndex* index = nullptr;
    std::unique_ptr<SpotlightIndexer> indexer;
};

void BM_ColdAndUnchangedRun(benchmark::State& state) {
    Records::shared();
    double mainMs = 0;
    double unchangedChanges = 0;
    double skipped = 0;
    double unchangedMs = 0;
    double relaunchMs = 0;
    for (auto _ : state) {
        std::filesystem::path dir = makeTemporaryDirectory("quorvane-bench-index-XXXXXX");
        {
            Harness harness(dir);
            auto start = Clock::now();
            harness.indexer->start();
            auto busy = harness.runUntilApplied(0);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            mainMs = std::chrono::duration<double, std::milli>(busy).count();

            long long before = harness.index->totalChanges();
            auto again = Clock::now();
            harness.indexer->scheduleReindex();
            harness.runUntilApplied(1);
            unchangedMs = std::chrono::duration<double, std::milli>(Clock::now() - again).count();
            unchangedChanges = static_cast<double>(harness.index->totalChanges() - before);
            skipped = static_cast<double>(harness.indexer->snapshotWritesSkipped());
        }
        {
            // The next launch: its first run wipes the filled index and fills it again.
            Harness harness(dir);
            auto start = Clock::now();
            harness.indexer->start();
            harness.runUntilApplied(0);
            relaunchMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    state.counters["main_thread_ms"] = mainMs;
    state.counters["unchanged_run_ms"] = unchangedMs;
    state.counters["unchanged_rows_changed"] = unchangedChanges;
    state.counters["snapshot_writes_skipped"] = skipped;
    state.counters["relaunch_run_ms"] = relaunchMs;
}
BENCHMARK(BM_ColdAndUnchangedRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A new directory (named after `pattern`) holding the index a first run
// filled with the generated records.
std::filesystem::path filledIndexDirectory(const char* pattern) {
    std::filesystem::path dir = makeTemporaryDirectory(pattern);
    Harness harness(dir);
    harness.indexer->start();
    harness.runUntilApplied(0);
    return dir;
}

void BM_Query(benchmark::State& state) {
    std::filesystem::path dir = filledIndexDirectory("quorvane-bench-query-XXXXXX");
    const std::vector<std::vector<std::string>> queries = {
        {"bookmark"},       {"b"},    {"bo"}, {"boo"}, {"book"}, {"bookm"}, {"bookma"}, {"example42"},
        {"number", "4711"}, {"zzqxv"}};
    SearchIndexReader reader(dir / kSearchIndexFileName);
    std::vector<double> times;
    std::size_t found = 0;
    for (auto _ : state) {
        for (const auto& terms : queries) {
            auto start = Clock::now();
            found += reader.search(terms).size();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::sort(times.begin(), times.end());
    state.counters["p95_ms"] = times[times.size() * 95 / 100];
    state.counters["max_ms"] = times.back();
    state.counters["results"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->Iterations(20);

// Opening the filled index at the next launch, its check included (on the
// index's own queue, while the popover loads).
void BM_OpenFilledIndex(benchmark::State& state) {
    std::filesystem::path dir = filledIndexDirectory("quorvane-bench-open-XXXXXX");
    ManualMainQueue main;
    for (auto _ : state) {
        SqliteSearchIndex store(dir / kSearchIndexFileName, main);
        store.totalChanges();  // waits for the open
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_OpenFilledIndex)->Unit(benchmark::kMillisecond)->Iterations(10);

// The desktop's queries over a private bus, answered by the provider from the
// filled index: one term of 120 KB, 33 terms, and a query as typed. Goals: a
// query too long to read is answered with no results within 50 ms; the main
// thread's share of any call stays under 10 ms. The benchmark's thread is the
// main thread; every turn of its event loop while a call is out is counted.
void BM_ProviderQueries(benchmark::State& state) {
    static int argc = 1;
    static char name[] = "bench_spotlight";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
    std::filesystem::path dir = filledIndexDirectory("quorvane-bench-provider-XXXXXX");
    double hostileAnswerMs = 0;
    double typedAnswerMs = 0;
    double mainTurnMs = 0;
    double hostileResults = 0;
    {
        testing::PrivateBus bus(dir);
        if (!bus.ready()) {
            state.SkipWithError("no dbus-daemon");
            return;
        }
        const QString address = QString::fromStdString(bus.address());
        SearchProvider provider(dir / kSearchIndexFileName, nullptr);
        if (!provider.registerOn(QDBusConnection::connectToBus(address, "provider"))) {
            state.SkipWithError("the provider could not register");
            return;
        }
        QDBusConnection client = QDBusConnection::connectToBus(address, "desktop");
        // Milliseconds until the answer; the longest turn of the event loop meanwhile.
        auto ask = [&](const QStringList& terms, double& results) {
            QDBusMessage message =
                QDBusMessage::createMethodCall(SearchProvider::kBusName, SearchProvider::kObjectPath,
                                               "org.gnome.Shell.SearchProvider2", "GetInitialResultSet");
            message.setArguments({terms});
            auto start = Clock::now();
            QDBusPendingCall pending = client.asyncCall(message, 5000);
            while (!pending.isFinished()) {
                auto turn = Clock::now();
                QCoreApplication::processEvents();
                mainTurnMs = std::max(mainTurnMs,
                                      std::chrono::duration<double, std::milli>(Clock::now() - turn).count());
            }
            const double answered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            results += static_cast<double>(pending.reply().arguments().value(0).toStringList().size());
            return answered;
        };
        // Sixty thousand words in one term: each a phrase of the query.
        const QStringList longTerm{QString("b ").repeated(60 * 1024)};
        const QStringList manyTerms(33, "bookmark");
        const QStringList typed{"bookmark", "4"};
        double typedResults = 0;
        for (auto _ : state) {
            hostileAnswerMs =
                std::max({hostileAnswerMs, ask(longTerm, hostileResults), ask(manyTerms, hostileResults)});
            typedAnswerMs = std::max(typedAnswerMs, ask(typed, typedResults));
        }
        state.counters["typed_results"] = typedResults / static_cast<double>(state.iterations());
        QDBusConnection::disconnectFromBus("provider");
        QDBusConnection::disconnectFromBus("desktop");
    }
    state.counters["hostile_answer_max_ms"] = hostileAnswerMs;
    state.counters["hostile_results"] = hostileResults;
    state.counters["typed_answer_max_ms"] = typedAnswerMs;
    state.counters["main_turn_max_ms"] = mainTurnMs;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ProviderQueries)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
