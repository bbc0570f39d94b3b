// How long the popover takes from the hot key to a window that is visible,
// active and has its search field focused: a private Xvfb with a tray host,
// Ctrl+Y sent through XTest from a connection of its own (as the keyboard
// would), the real hot-key grab, menu-bar controller and window.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "App/GlobalShortcuts.hpp"
#include "Platform/UserDefaults.hpp"
#include "Popover/Views/MenuBarController.hpp"
#include "Support/PopoverStandIns.hpp"
#include "Support/XSession.hpp"

// Xlib last: its macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

struct World {
    Display* keyboard = nullptr;
    std::unique_ptr<MenuBarController> controller;
    std::unique_ptr<GlobalShortcuts> shortcuts;
    InMemoryUserDefaults defaults;
    testing::RecordingMenuBarModel model;
    testing::SearchAndList* content = nullptr;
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
    return window.isVisible() && QGuiApplication::focusWindow() == window.windowHandle() &&
           world->content->search->hasFocus();
}

// Milliseconds from the key press to a shown, active, focused popover.
double timedShow() {
    const auto start = Clock::now();
    pressHotKey();
    while (!ready()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (Clock::now() - start > std::chrono::seconds(10)) {
            return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool hide() {
    pressHotKey();
    return QTest::qWaitFor([] { return !world->controller->window().isVisible(); }, 10000);
}

void BM_PopoverShow(benchmark::State& state) {
    // The first show after launch: the window is created and mapped for the first time.
    const double first = timedShow();
    if (first < 0 || !hide()) {
        state.SkipWithError("the popover did not show and hide");
        return;
    }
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
    std::sort(shows.begin(), shows.end());
    state.counters["first_ms"] = first;
    state.counters["median_ms"] = shows[shows.size() / 2];
    state.counters["p95_ms"] = shows[std::min(shows.size() - 1, shows.size() * 95 / 100)];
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
    QApplication application(argc, argv);

    World state;
    world = &state;
    state.keyboard = XOpenDisplay(session.display().c_str());
    auto environment = MenuBarController::systemEnvironment(nullptr);
    StatusItem* icon = environment.statusItem.get();
    state.content = new testing::SearchAndList(true, 200);
    state.controller =
        std::make_unique<MenuBarController>(state.model, std::move(environment), state.content);
    state.shortcuts = std::make_unique<GlobalShortcuts>(state.defaults);
    state.shortcuts->onKeyDown(GlobalShortcuts::togglePopover(), [] { world->controller->toggle(); });
    if (icon == nullptr || !testing::waitUntilEmbedded(*icon)) {
        std::fprintf(stderr, "bench_popover_show: the tray host did not embed the icon\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    state.shortcuts.reset();
    state.controller.reset();
    XCloseDisplay(state.keyboard);
    return 0;
}
