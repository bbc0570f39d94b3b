// A peer that floods the desktop-search provider on the session bus: the real
// application over 10k generated bookmarks, on a bus daemon of its own with
// the desktop session bus's limits, and a client that sends calls without
// waiting for their replies.
//
// First 80,000 "GetInitialResultSet" calls of 30 terms of 30 bytes each (a
// query within the 1 KB / 32-term bound), then 8 "GetResultMetas" calls of
// 200,000 identifiers each. After each flood: every call got an answer (not
// silence); a normal query sent right behind the flood's last call is timed
// (it may get no results, coming while the waiting calls are at their
// bounds), and one sent once every flood call has its answer; and the
// application's RssAnon is read once it idles again, against its figure
// before the floods. The calls come from four connections: the bus refuses
// more than 50,000 calls waiting for their replies on one.
//
// Goals: the normal query after each flood answered with its results within
// 1 s of the flood's end (its last answer), and RssAnon back within 16 MB of
// the figure before. The program exits non-zero when one is missed.
//
//   bench_search_flood [--calls 80000] [--metas 8]

#include <stdlib.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "App/DesktopSearch/SearchProvider.hpp"
#include "bench/RunningApplication.hpp"
#include "tests/Support/PrivateBus.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::SearchProvider;
using quorvane::bench::RunningApplication;

constexpr double kGoalAnswerSeconds = 1.0;
constexpr double kGoalRssAnonGrowth = 16e6;
constexpr int kConnections = 4;
// A reply may come late while the flood is read; none may be lost.
constexpr int kCallTimeoutMs = 120'000;
const QStringList kNormalQuery{"recipes"};

QDBusMessage request(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        SearchProvider::kBusName, SearchProvider::kObjectPath, "org.gnome.Shell.SearchProvider2", method);
    message.setArguments(arguments);
    return message;
}

double seconds(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Runs the event loop until every call has its answer or `timeout` passes.
bool waitForAll(const std::vector<QDBusPendingCall>& calls, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    std::size_t next = 0;
    while (timer.elapsed() < timeout.count()) {
        while (next < calls.size() && calls[next].isFinished()) {
            ++next;
        }
        if (next == calls.size()) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return false;
}

struct Answers {
    std::size_t found = 0;
    std::size_t empty = 0;
    std::size_t errors = 0;
    std::string firstError;
};

Answers count(const std::vector<QDBusPendingCall>& calls) {
    Answers answers;
    for (const QDBusPendingCall& call : calls) {
        const QDBusMessage reply = call.reply();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (answers.errors++ == 0) {
                answers.firstError =
                    reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
            }
        } else if (reply.arguments().value(0).toList().isEmpty() &&
                   reply.arguments().value(0).toStringList().isEmpty()) {
            ++answers.empty;
        } else {
            ++answers.found;
        }
    }
    return answers;
}

// How a normal query was answered: with results, with none (it came while
// the waiting calls were at their bounds), with an error, or not at all.
const char* answer(const QDBusPendingCall& call) {
    if (!call.isFinished()) {
        return "NOT answered";
    }
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return "an ERROR";
    }
    return reply.arguments().value(0).toStringList().isEmpty() ? "no results" : "results";
}

struct Flood {
    const char* name;
    // The flood's calls, spread over the connections.
    std::function<void(std::vector<QDBusConnection>&, std::vector<QDBusPendingCall>&)> send;
};

// Sends the flood, a normal query right behind it and another once the flood
// is answered; prints the figures, and whether the goals were met.
bool measure(const Flood& flood, std::vector<QDBusConnection>& connections, QDBusConnection& desktop,
             const RunningApplication& app, double residentBefore) {
    std::vector<QDBusPendingCall> calls;
    QElapsedTimer sending;
    sending.start();
    flood.send(connections, calls);
    const double sent = seconds(sending);
    QElapsedTimer behind;
    behind.start();
    QDBusPendingCall queryBehind =
        desktop.asyncCall(request("GetInitialResultSet", {kNormalQuery}), kCallTimeoutMs);
    // Runs the event loop until the flood is answered, noting when the query behind it was.
    std::optional<double> behindSeconds;
    QElapsedTimer waited;
    waited.start();
    std::size_t next = 0;
    while (waited.elapsed() < kCallTimeoutMs + 5000 && (next < calls.size() || !behindSeconds)) {
        while (next < calls.size() && calls[next].isFinished()) {
            ++next;
        }
        if (!behindSeconds && queryBehind.isFinished()) {
            behindSeconds = seconds(behind);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const bool allAnswered = next == calls.size();
    const double floodEnd = seconds(sending);

    QElapsedTimer after;
    after.start();
    QDBusPendingCall queryAfter = desktop.asyncCall(request("GetInitialResultSet", {kNormalQuery}), 30'000);
    waitForAll({queryAfter}, 35s);
    const double afterSeconds = seconds(after);
    const char* afterAnswer = answer(queryAfter);
    const bool answered = std::string_view(afterAnswer) == "results";

    const Answers answers = count(calls);
    const auto resident = app.idleResident();
    const double growth = resident ? *resident - residentBefore : 1e18;
    std::printf("%s: %zu calls sent in %.2f s, all answered %.2f s after the first: %s\n", flood.name,
                calls.size(), sent, floodEnd, allAnswered ? "yes" : "no");
    std::printf("    answers: %zu with results, %zu empty, %zu errors%s%s\n", answers.found, answers.empty,
                answers.errors, answers.errors > 0 ? " (first: " : "",
                answers.errors > 0 ? (answers.firstError + ")").c_str() : "");
    std::printf("    normal query sent behind the flood: %s, %.3f s after it was sent\n", answer(queryBehind),
                behindSeconds.value_or(seconds(behind)));
    std::printf("    normal query once the flood is answered: %s, in %.3f s (goal: results within %.1f s)\n",
                afterAnswer, afterSeconds, kGoalAnswerSeconds);
    std::printf("    RssAnon idle: %.1f MB, %+.1f MB against before (goal +%.0f MB)\n",
                resident.value_or(0) / 1e6, growth / 1e6, kGoalRssAnonGrowth / 1e6);
    return answered && afterSeconds <= kGoalAnswerSeconds && growth <= kGoalRssAnonGrowth;
}

}  // namespace

int main(int argc, char** argv) {
    int searchCalls = 80'000;
    int metasCalls = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) {
            searchCalls = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--metas") == 0) {
            metasCalls = std::atoi(argv[i + 1]);
        }
    }
    QCoreApplication qt(argc, argv);
    // Each figure as it is measured: a deaf application makes the run long.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-flood-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    bool met = false;
    {
        quorvane::testing::PrivateBus bus(dir);
        if (!bus.ready()) {
            std::fprintf(stderr, "the bus daemon did not start\n");
            return 1;
        }
        RunningApplication app(10'000, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
        if (!app.ready()) {
            std::fprintf(stderr, "the application did not start\n");
            return 1;
        }
        QDBusConnection desktop =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "desktop");
        std::vector<QDBusConnection> connections;
        for (int i = 0; i < kConnections; ++i) {
            connections.push_back(QDBusConnection::connectToBus(QString::fromStdString(bus.address()),
                                                                QString("flood%1").arg(i)));
        }
        // The first indexing run has to be done before the figure is read.
        bool indexed = false;
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             !indexed && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
            const QDBusMessage reply =
                desktop.call(request("GetInitialResultSet", {kNormalQuery}), QDBus::Block, 2000);
            indexed = reply.type() == QDBusMessage::ReplyMessage &&
                      !reply.arguments().value(0).toStringList().isEmpty();
        }
        if (!indexed) {
            std::fprintf(stderr, "the provider found nothing\n");
            return 1;
        }
        const auto before = app.idleResident();
        if (!before) {
            std::fprintf(stderr, "no RssAnon figure\n");
            return 1;
        }
        std::printf("RssAnon idle before the floods: %.1f MB\n", *before / 1e6);

        const QStringList terms(30, QString(30, 'q'));
        const Flood search{"GetInitialResultSet flood", [&](auto& on, auto& calls) {
                               for (int i = 0; i < searchCalls; ++i) {
                                   calls.push_back(on[i % kConnections].asyncCall(
                                       request("GetInitialResultSet", {terms}), kCallTimeoutMs));
                               }
                           }};
        QStringList identifiers;
        for (int i = 0; i < 200'000; ++i) {
            identifiers
                << QString("app.quorvane.bookmark.%1-0000-4000-8000-000000000000").arg(i, 8, 10, QChar('0'));
        }
        const Flood metas{"GetResultMetas flood", [&](auto& on, auto& calls) {
                              for (int i = 0; i < metasCalls; ++i) {
                                  calls.push_back(on[i % kConnections].asyncCall(
                                      request("GetResultMetas", {identifiers}), kCallTimeoutMs));
                              }
                          }};
        const bool searchMet = measure(search, connections, desktop, app, *before);
        const bool metasMet = measure(metas, connections, desktop, app, *before);
        met = searchMet && metasMet;
        connections.clear();
        for (int i = 0; i < kConnections; ++i) {
            QDBusConnection::disconnectFromBus(QString("flood%1").arg(i));
        }
        QDBusConnection::disconnectFromBus("desktop");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf("goals %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
