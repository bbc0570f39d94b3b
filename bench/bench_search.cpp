// The popover's search over the generated container of bench_join (100k
// bookmarks, seed 1) and a variant with a tenth of the names in non-ASCII
// letters. A keystroke is what the view does when the search text changes:
// assign it, then ask for the rows, the row ids and the content state, with
// the memo missed. Goals: a keystroke p95 at most 16 ms with the prepared
// texts built; at least 15 times faster than the literal scan (median of
// interleaved pairs); the first keystroke after a refresh, preparing
// included, p95 at most 50 ms; one Down step among the ~100k results of "b",
// p95 at most 8 ms. Each on both containers; the speed-up is printed for both.

#include <benchmark/benchmark.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <cstdio>
#include <string>
#include <vector>

#include "JoinBenchContainer.hpp"
#include "PopoverBenchModel.hpp"

namespace {

using namespace quorvane;
using bench::JoinBenchContainer;
using bench::LiveModel;

const char* const kQueries[] = {"b", "bo", "boo", "book", "example4", "example42", "zzq", "/page/9999", "é"};
constexpr int kKeystrokes = 207;  // 23 rounds of the nine queries

void keystroke(PopoverViewModel& model, const char* query) {
    model.searchText = query;
    benchmark::DoNotOptimize(model.rows());
    benchmark::DoNotOptimize(model.visibleRowIds());
    benchmark::DoNotOptimize(model.contentState());
}

// The Part's steps taken literally on every keystroke: each name and URL
// lowercased by ICU and normalised, then searched. Counts the matches.
std::size_t literalScan(const PopoverViewModel& model, const std::string& query) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    auto lowered = [&](std::string_view text) {
        icu::UnicodeString unicode =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        unicode.toLower(icu::Locale::getRoot());
        UErrorCode normalising = U_ZERO_ERROR;
        std::string result;
        nfc->normalize(unicode, normalising).toUTF8String(result);
        return result;
    };
    std::size_t found = 0;
    const auto hidden = model.hiddenFolderIds();
    for (const JoinedFolder& folder : model.allFolders()) {
        if (!hidden.contains(folder.id.str()) && lowered(folder.name).find(query) != std::string::npos) {
            ++found;
        }
    }
    model.allBookmarksFlat->forEach([&](const JoinedBookmark& bookmark) {
        if (bookmark.status != "trashed" && (lowered(bookmark.name).find(query) != std::string::npos ||
                                             lowered(bookmark.url).find(query) != std::string::npos)) {
            ++found;
        }
    });
    return found;
}

LiveModel& liveModel(JoinBenchContainer& container) {
    static AppGroupManager plainGroup(JoinBenchContainer::shared().path());
    static AppGroupManager mixedGroup(JoinBenchContainer::sharedNonAscii().path());
    if (&container == &JoinBenchContainer::shared()) {
        static LiveModel plain(plainGroup);
        return plain;
    }
    static LiveModel mixed(mixedGroup);
    return mixed;
}

void reportPercentiles(benchmark::State& state, const std::vector<double>& times) {
    state.counters["p50_ms"] = bench::percentile(times, 0.5);
    state.counters["p95_ms"] = bench::percentile(times, 0.95);
    state.counters["samples"] = static_cast<double>(times.size());
}

void keystrokes(benchmark::State& state, JoinBenchContainer& container) {
    PopoverViewModel& model = liveModel(container).model();
    keystroke(model, "warm");  // the prepared texts
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kKeystrokes; ++i) {
            times.push_back(
                bench::millisecondsOf([&] { keystroke(model, kQueries[i % std::size(kQueries)]); }));
        }
    }
    model.searchText = "";
    reportPercentiles(state, times);
}

void BM_Keystroke(benchmark::State& state) {
    keystrokes(state, JoinBenchContainer::shared());
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_KeystrokeNonAscii(benchmark::State& state) {
    keystrokes(state, JoinBenchContainer::sharedNonAscii());
}
BENCHMARK(BM_KeystrokeNonAscii)->Unit(benchmark::kMillisecond)->Iterations(1);

void firstKeystrokesAfterRefresh(benchmark::State& state, JoinBenchContainer& container) {
    PopoverViewModel& model = liveModel(container).model();
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            model.searchText = "";
            container.swapFiles();
            model.refresh();
            times.push_back(
                bench::millisecondsOf([&] { keystroke(model, kQueries[i % std::size(kQueries)]); }));
        }
    }
    model.searchText = "";
    reportPercentiles(state, times);
}

void BM_FirstKeystrokeAfterRefresh(benchmark::State& state) {
    firstKeystrokesAfterRefresh(state, JoinBenchContainer::shared());
}
BENCHMARK(BM_FirstKeystrokeAfterRefresh)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FirstKeystrokeAfterRefreshNonAscii(benchmark::State& state) {
    firstKeystrokesAfterRefresh(state, JoinBenchContainer::sharedNonAscii());
}
BENCHMARK(BM_FirstKeystrokeAfterRefreshNonAscii)->Unit(benchmark::kMillisecond)->Iterations(1);

void downSteps(benchmark::State& state, JoinBenchContainer& container) {
    PopoverViewModel& model = liveModel(container).model();
    keystroke(model, "b");
    const auto ids = model.visibleRowIds();
    model.focus = FocusRegion::list(ids[ids.size() / 2].str());
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kKeystrokes; ++i) {
            times.push_back(bench::millisecondsOf([&] { model.moveFocusDown(); }));
        }
    }
    state.counters["results"] = static_cast<double>(ids.size());
    model.searchText = "";
    reportPercentiles(state, times);
}

void BM_DownAmongAllResultsOfB(benchmark::State& state) {
    downSteps(state, JoinBenchContainer::shared());
}
BENCHMARK(BM_DownAmongAllResultsOfB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DownAmongAllResultsOfBNonAscii(benchmark::State& state) {
    downSteps(state, JoinBenchContainer::sharedNonAscii());
}
BENCHMARK(BM_DownAmongAllResultsOfBNonAscii)->Unit(benchmark::kMillisecond)->Iterations(1);

// The speed-up over the literal scan, from interleaved pairs.
void printSpeedUp(const char* name, JoinBenchContainer& container) {
    PopoverViewModel& model = liveModel(container).model();
    keystroke(model, "warm");
    std::vector<double> ratios;
    std::vector<double> prepared;
    std::vector<double> literal;
    for (int round = 0; round < 3; ++round) {
        for (const char* query : kQueries) {
            prepared.push_back(bench::millisecondsOf([&] { keystroke(model, query); }));
            literal.push_back(
                bench::millisecondsOf([&] { benchmark::DoNotOptimize(literalScan(model, query)); }));
            ratios.push_back(literal.back() / prepared.back());
        }
    }
    model.searchText = "";
    std::printf("%s, %zu interleaved pairs: keystroke %.2f ms, literal scan %.1f ms (medians)\n", name,
                ratios.size(), bench::median(prepared), bench::median(literal));
    std::printf("literal / prepared = %.1f (median of the pairs' ratios; goal: at least 15)\n",
                bench::median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    LogRouting::setSink(std::make_shared<bench::SilentSink>());
    benchmark::RunSpecifiedBenchmarks();
    printSpeedUp("100k container", JoinBenchContainer::shared());
    printSpeedUp("10% non-ASCII names", JoinBenchContainer::sharedNonAscii());
    benchmark::Shutdown();
    return 0;
}
