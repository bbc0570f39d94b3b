// How long the popover's list takes per frame with a folder of 5,000
// bookmarks over 500 favicon hosts (the favicons preloaded): a frame is the
// model's change, the views' reaction to it, and a synchronous repaint of the
// whole popover, offscreen. Then keystrokes in the search field over the
// generated container of 100k bookmarks: each frame from the field's text
// change to the repaint, while typing "e" to "exam" (nearly every bookmark
// matches), pasting a narrow word and deleting it back to the empty field.
// Prints the median, the 99th percentile and the maximum per kind of frame,
// and fails when a frame of the folder takes longer than 16 ms, or a kind of
// keystroke does at the 99th percentile.

#include <QApplication>
#include <QBuffer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Popover/Views/PopoverListView.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Popover/Views/QtImageDecoder.hpp"
#include "Popover/Views/TopBarView.hpp"
#include "bench/JoinBenchContainer.hpp"
#include "bench/Percentile.hpp"
#include "bench/PopoverBenchModel.hpp"
#include "fixture/ContainerFixture.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kBookmarks = 5000;
constexpr int kHosts = 500;
constexpr double kGoalMs = 16.0;
constexpr const char* kFolder = "BIG";
constexpr int kTypingRounds = 20;
// Hosts of the generated container's URLs.
constexpr int kGeneratedHosts = 500;

std::string pngDataURL(int host) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv(host * 360 / kHosts, 200, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + bytes.toBase64().toStdString();
}

std::string faviconsOf(int hosts, const std::function<std::string(int)>& origin) {
    json::object favicons;
    for (int host = 0; host < hosts; ++host) {
        favicons[origin(host)] = json::object{{"default", pngDataURL(host)}};
    }
    return serializeJson(favicons);
}

fixtures::ContainerFixture container(int renamed, int generation) {
    json::array bookmarks;
    for (int i = 0; i < kBookmarks; ++i) {
        const std::string title =
            i == renamed ? fmt::format("Renamed {} ({})", i, generation) : fmt::format("Bookmark {}", i);
        bookmarks.push_back(fixtures::bookmarkNode(
            fmt::format("B{}", i), title, fmt::format("https://host{}.example/page/{}", i % kHosts, i)));
    }
    fixtures::ContainerFixture result;
    result.identity(json::object{{"localInstallId", "bench-install"}});
    result.tree(
        fixtures::safariTree(json::array{fixtures::folderNode(kFolder, "Many", std::move(bookmarks))}));
    result.file("storage_pagecellar_favicons.json",
                faviconsOf(kHosts, [](int host) { return fmt::format("https://host{}.example", host); }));
    return result;
}

// Milliseconds of a frame: the model's change, and the views' reaction with the repaint.
struct Frame {
    double model = 0;
    double views = 0;
    double total() const { return model + views; }
};

struct Figures {
    std::string kind;
    std::vector<Frame> frames;
};

class Bench {
  public:
    explicit Bench(const std::filesystem::path& container)
        : container_(container),
          appGroup_(container),
          live_(appGroup_, nullptr,
                [](PopoverViewModel::Dependencies& dependencies) {
                    dependencies.faviconDecoder = std::make_shared<const QtImageDecoder>();
                }),
          factory_(live_.model()),
          view_(live_.model(), live_.model(), factory_, PopoverView::Services{}) {
        live_.runBackground();
        view_.show();
        exposed_ = QTest::qWaitForWindowExposed(&view_);
        settle();
    }

    PopoverViewModel& model() { return live_.model(); }
    bool exposed() const { return exposed_; }

    PopoverListView* list() { return qobject_cast<PopoverListView*>(view_.slotWidget(PopoverSlot::content)); }
    QLineEdit* searchField() {
        auto* bar = qobject_cast<TopBarView*>(view_.slotWidget(PopoverSlot::topBar));
        return bar != nullptr ? bar->searchField() : nullptr;
    }

    // The views' reaction to what the model published, then a whole repaint.
    void settle() {
        live_.runPending();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        view_.repaint();
    }

    // One frame: `change`, then the views' reaction and a whole repaint.
    // The favicon preload a refresh starts runs on a background thread in
    // the application; here it runs between the two, untimed.
    Frame frame(const std::function<void()>& change) {
        const auto start = Clock::now();
        change();
        const auto changed = Clock::now();
        live_.runBackground();
        const auto drawing = Clock::now();
        settle();
        const auto end = Clock::now();
        return {std::chrono::duration<double, std::milli>(changed - start).count(),
                std::chrono::duration<double, std::milli>(end - drawing).count()};
    }

    // A keystroke in the search field: from the key event to the repaint. The
    // model's part is the field's edit with the search it starts, asked for
    // at once here (the views would ask for the same memoised rows).
    Frame typing(const QString& text, Qt::Key key = Qt::Key_unknown) {
        QLineEdit* field = searchField();
        return frame([&] {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            QCoreApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
            QCoreApplication::sendEvent(field, &release);
            (void)model().rows();
        });
    }

    void key(Qt::Key key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(list(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(list(), &release);
    }

    void enterFolder() {
        model().goHome();
        settle();
    }

    void rewrite(int renamed, int generation) { container(renamed, generation).writeTo(container_); }

  private:
    std::filesystem::path container_;
    AppGroupManager appGroup_;
    bench::LiveModel live_;
    PopoverViewsFactory factory_;
    PopoverView view_;
    bool exposed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / fmt::format("bench_popover_list.{}", ::getpid());
    std::filesystem::create_directories(root);
    container(-1, 0).writeTo(root / "container");

    std::vector<Figures> figures;
    {
        LogCapture silence;
        Bench bench(root / "container");
        PopoverViewModel& model = bench.model();
        if (!bench.exposed()) {
            std::fprintf(stderr, "bench_popover_list: the popover was not shown\n");
            return 1;
        }

        Figures entering{"enter folder", {}};
        for (int i = 0; i < 30; ++i) {
            bench.enterFolder();
            entering.frames.push_back(bench.frame([&] { model.navigate(kFolder); }));
        }
        figures.push_back(entering);
        if (bench.list() == nullptr || bench.list()->model()->rowCount() != kBookmarks) {
            std::fprintf(stderr, "bench_popover_list: the folder's rows are not shown\n");
            return 1;
        }

        Figures paging{"Page Down to the last row", {}};
        model.focusFirstRow();
        bench.settle();
        const std::string last = fmt::format("B{}", kBookmarks - 1);
        while (model.keyboardFocus().rowId() != last && paging.frames.size() < 10'000) {
            paging.frames.push_back(bench.frame([&] { bench.key(Qt::Key_PageDown); }));
        }
        figures.push_back(paging);

        Figures scrolling{"scroll-bar page to the end", {}};
        QScrollBar* bar = bench.list()->verticalScrollBar();
        bar->setValue(0);
        bench.settle();
        while (bar->value() < bar->maximum()) {
            scrolling.frames.push_back(
                bench.frame([&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); }));
        }
        figures.push_back(scrolling);

        Figures ending{"End", {}};
        for (int i = 0; i < 30; ++i) {
            model.focusFirstRow();
            bench.settle();
            ending.frames.push_back(bench.frame([&] { bench.key(Qt::Key_End); }));
        }
        figures.push_back(ending);

        Figures renaming{"refresh renaming one bookmark", {}};
        model.focusFirstRow();
        bench.settle();
        // The first refresh of a model also warms what later ones reuse.
        bench.rewrite(3, -1);
        bench.frame([&] { model.refresh(); });
        for (int i = 0; i < 30; ++i) {
            bench.rewrite(3, i);
            renaming.frames.push_back(bench.frame([&] { model.refresh(); }));
        }
        figures.push_back(renaming);
    }
    const std::size_t folderKinds = figures.size();
    std::size_t results = 0;
    {
        LogCapture silence;
        bench::JoinBenchContainer generated;
        fixtures::ContainerFixture favicons;
        favicons.file("storage_pagecellar_favicons.json", faviconsOf(kGeneratedHosts, [](int host) {
                          return fmt::format("https://www.example{}.com", host);
                      }));
        favicons.writeTo(generated.path());
        Bench bench(generated.path());
        PopoverViewModel& model = bench.model();
        if (!bench.exposed() || bench.searchField() == nullptr) {
            std::fprintf(stderr, "bench_popover_list: the popover was not shown\n");
            return 1;
        }
        model.focusSearch();
        bench.settle();
        // The first search prepares the texts it searches, once per data.
        bench.typing(QStringLiteral("w"));
        bench.typing({}, Qt::Key_Backspace);

        Figures broad{"type e, ex, exa, exam (100k)", {}};
        Figures narrow{"paste a narrow word", {}};
        Figures deleting{"delete it back to empty", {}};
        const QString word = QStringLiteral("number 4711");
        for (int round = 0; round < kTypingRounds; ++round) {
            for (const char* letter : {"e", "x", "a", "m"}) {
                broad.frames.push_back(bench.typing(QString::fromLatin1(letter)));
            }
            results = std::max(results, model.rows().size());
            bench.searchField()->selectAll();
            narrow.frames.push_back(bench.typing(word));
            for (qsizetype left = word.size(); left > 0; --left) {
                deleting.frames.push_back(bench.typing({}, Qt::Key_Backspace));
            }
            if (!bench.searchField()->text().isEmpty() || model.isSearching()) {
                std::fprintf(stderr, "bench_popover_list: the search field was not emptied\n");
                return 1;
            }
        }
        figures.push_back(broad);
        figures.push_back(narrow);
        figures.push_back(deleting);
    }
    std::filesystem::remove_all(root);

    bool met = true;
    std::printf("%-30s %6s %9s %9s %9s %12s %9s %12s %9s\n", "frame (ms)", "count", "median", "p99", "max",
                "model median", "model max", "views median", "views max");
    for (std::size_t index = 0; index < figures.size(); ++index) {
        const Figures& kind = figures[index];
        std::vector<double> totals;
        std::vector<double> models;
        std::vector<double> views;
        for (const Frame& frame : kind.frames) {
            totals.push_back(frame.total());
            models.push_back(frame.model);
            views.push_back(frame.views);
        }
        const double max = bench::percentile(totals, 1.0);
        const double p99 = bench::percentile(totals, 0.99);
        std::printf("%-30s %6zu %9.2f %9.2f %9.2f %12.2f %9.2f %12.2f %9.2f\n", kind.kind.c_str(),
                    kind.frames.size(), bench::percentile(totals, 0.5), p99, max,
                    bench::percentile(models, 0.5), bench::percentile(models, 1.0),
                    bench::percentile(views, 0.5), bench::percentile(views, 1.0));
        met = met && (index < folderKinds ? max : p99) <= kGoalMs;
    }
    std::printf("keystrokes over %zu results at most\n", results);
    std::printf("goal: every frame of the folder, and the keystrokes' p99, <= %.0f ms: %s\n", kGoalMs,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
