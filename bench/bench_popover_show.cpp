// How long the popover takes from the hot key to a window that is visible,
// active and has its search field focused: a private Xvfb with a tray host,
// Ctrl+Y sent through XTest from a connection of its own (as the keyboard
// would), the real hot-key grab, menu-bar controller, window and views, over
// the real model of a generated container of 100k bookmarks.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "App/Shell/GlobalShortcuts.hpp"
#include "App/Shell/QtPlatform.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/Views/MenuBarController.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/XSession.hpp"
#include "bench/JoinBenchContainer.hpp"
#include "bench/PopoverBenchModel.hpp"

// Xlib last: its macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr double kFirstShowGoalMs = 300;
constexpr double kMedianGoalMs = 50;

struct World {
    Display* keyboard = nullptr;
    std::unique_ptr<bench::LiveModel> live;
    std::unique_ptr<PopoverViewsFactory> factory;
    std::unique_ptr<MenuBarController> controller;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    InMemoryUserDefaults defaults;
    double firstShowMs = -1;
};

World* world = nullptr;

void pressHotKey() {
    Display* display = world->keyboard;
    const KeyCode control = XKeysymToKeycode(display, XStringToKeysym("Control_L"));
    const KeyCode y = XKeysymToKeycode(display, XStringToKeysym("y"));
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, y, True, 0);
    XTestFakeKeyEvent(display, y, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
}

bool ready() {
    auto& window = world->controller->window();
    if (!window.isVisible() || QGuiApplication::focusWindow() != window.windowHandle()) {
        return false;
    }
    QLineEdit* search = world->controller->findSearchField();
    return search != nullptr && search->hasFocus();
}

// Milliseconds from the key press to a shown, active, focused popover.
double timedShow() {
    const auto start = Clock::now();
    pressHotKey();
    while (!ready()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (Clock::now() - start > std::chrono::seconds(10)) {
            QLineEdit* search = world->controller->findSearchField();
            std::fprintf(stderr,
                         "bench_popover_show: not ready after 10 s: shown %d, active %d, search focused %d\n",
                         world->controller->isShown(),
                         QGuiApplication::focusWindow() == world->controller->window().windowHandle(),
                         search != nullptr && search->hasFocus());
            return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool hide() {
    pressHotKey();
    const bool hidden = QTest::qWaitFor([] { return !world->controller->window().isVisible(); }, 10000);
    // The hot key takes a press in the millisecond of the last release for
    // the keyboard's auto-repeat; no hand presses that fast.
    QTest::qWait(5);
    return hidden;
}

void BM_PopoverShow(benchmark::State& state) {
    std::vector<double> shows;
    for (auto _ : state) {
        const double ms = timedShow();
        if (ms < 0 || !hide()) {
            state.SkipWithError("the popover did not show and hide");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        shows.push_back(ms);
    }
    const double median = bench::percentile(shows, 0.5);
    const double p95 = bench::percentile(shows, 0.95);
    state.counters["first_ms"] = world->firstShowMs;
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    std::printf(
        "first show after launch %.1f ms (goal: at most %.0f); %zu more: median %.1f ms (goal: at most "
        "%.0f), p95 %.1f ms\n",
        world->firstShowMs, kFirstShowGoalMs, shows.size(), median, kMedianGoalMs, p95);
    if (world->firstShowMs > kFirstShowGoalMs || median > kMedianGoalMs) {
        state.SkipWithError("over the goal");
    }
}
BENCHMARK(BM_PopoverShow)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    quorvane::testing::XSession session(quorvane::testing::XSession::Options{false, true});
    if (!session.ready()) {
        std::fprintf(stderr, "bench_popover_show: %s\n", session.error().c_str());
        return 1;
    }
    session.exportEnvironment();
    // The model logs every refresh; the figures are what this program prints.
    LogRouting::setSink(std::make_shared<bench::SilentSink>());
    bench::JoinBenchContainer container;
    AppGroupManager appGroup(container.path());

    // Launch: the application, the model and its first load, the views, the
    // tray icon and the hot key, as the application's start-up makes them.
    QApplication application(argc, argv);
    QtMainQueue mainQueue;
    World state;
    world = &state;
    state.keyboard = XOpenDisplay(session.display().c_str());
    state.live = std::make_unique<bench::LiveModel>(appGroup, &mainQueue);
    PopoverViewModel& model = state.live->model();
    state.factory = std::make_unique<PopoverViewsFactory>(model);
    auto* view = new PopoverView(model, model, *state.factory, PopoverView::Services{});
    auto environment = MenuBarController::systemEnvironment(nullptr);
    StatusItem* icon = environment.statusItem.get();
    state.controller = std::make_unique<MenuBarController>(model, std::move(environment), view);
    view->setClosePopover(state.controller->closeAction());
    state.shortcuts = std::make_unique<GlobalShortcuts>(state.defaults);
    state.shortcuts->onKeyDown(GlobalShortcuts::togglePopover(), [] { world->controller->toggle(); });
    if (icon == nullptr || !testing::waitUntilEmbedded(*icon)) {
        std::fprintf(stderr, "bench_popover_show: the tray host did not embed the icon\n");
        return 1;
    }
    if (!QTest::qWaitFor([&] { return !model.isLoading.get(); }, 60000)) {
        std::fprintf(stderr, "bench_popover_show: the model did not load the container\n");
        return 1;
    }
    std::printf("the model holds %zu bookmarks\n", model.bookmarkById->size());

    // The first show after launch creates and maps the window and builds its views.
    state.firstShowMs = timedShow();
    if (state.firstShowMs < 0 || !hide()) {
        std::fprintf(stderr, "bench_popover_show: the popover did not show and hide\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const bool met = ran > 0 && state.firstShowMs <= kFirstShowGoalMs;

    state.shortcuts.reset();
    state.controller.reset();
    state.factory.reset();
    state.live.reset();
    XCloseDisplay(state.keyboard);
    return met ? 0 : 1;
}
