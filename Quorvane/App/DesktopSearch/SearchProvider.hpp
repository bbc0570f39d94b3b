#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "App/DesktopSearch/UserActivity.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

// How much of the desktop's search may wait for the index at once. A waiting
// call keeps its request message alive until its reply is sent (QtDBus's reply
// is made from the request, whose serial and sender it reads when sent), and
// libdbus stops reading a connection while the messages it received and that
// are still alive pass 63 MB: a peer that sent calls without waiting for their
// replies would fill an unbounded queue past that and leave the application
// deaf on the bus. The desktop asks once per keystroke, so a handful wait at a
// time; past either bound a call is answered with no results at once.
struct SearchProviderBounds {
    static constexpr std::size_t kMaxWaitingCalls = 64;
    // What the waiting requests weigh together, each counted at most at what
    // it takes on the wire: far below libdbus's 63 MB, and above a full
    // search or a request for 1,000 metas of identifiers of up to 1 KB.
    static constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;

    std::size_t waitingCalls = kMaxWaitingCalls;
    std::size_t waitingBytes = kMaxWaitingBytes;
};

// Answers the desktop's search (the GNOME Shell search-provider interface on
// the session bus) from the index file, through a read connection of its
// own. It answers only while the application runs: no service file starts it.
// Any peer on the bus may ask, so queries run on the reader's own thread and
// each call is answered from there when its query is done; the main thread
// only hands them over. A query too long to be typed, a request for more
// metas than the desktop shows, and any call past the bounds above are
// answered with nothing at once.
class SearchProvider final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
  public:
    static constexpr const char* kBusName = "app.quorvane.Quorvane.SearchProvider";
    static constexpr const char* kObjectPath = "/app/quorvane/Quorvane/SearchProvider";
    // The desktop asks for the metas of the results it shows, a screenful;
    // a request for more is no one's and gets none.
    static constexpr std::size_t kMaxResultMetas = 1000;

    using Activate = std::function<void(const UserActivity&)>;

    SearchProvider(std::filesystem::path indexFile, Activate activate, SearchProviderBounds bounds = {});
    ~SearchProvider() override;

    // Registers the object and owns the name on `bus`; false (one error log)
    // when there is no bus or the name is taken.
    bool registerOn(QDBusConnection bus);

  public Q_SLOTS:
    Q_SCRIPTABLE QStringList GetInitialResultSet(const QStringList& terms);
    Q_SCRIPTABLE QStringList GetSubsearchResultSet(const QStringList& previousResults,
                                                   const QStringList& terms);
    Q_SCRIPTABLE QList<QVariantMap> GetResultMetas(const QStringList& identifiers);
    Q_SCRIPTABLE void ActivateResult(const QString& identifier, const QStringList& terms, uint timestamp);
    Q_SCRIPTABLE void LaunchSearch(const QStringList& terms, uint timestamp);

  private:
    // The calls waiting for the reader and what their requests weigh; taken
    // on the calling thread, given back on the reader's once a reply is sent.
    class Waiting {
      public:
        explicit Waiting(SearchProviderBounds bounds) : bounds_(bounds) {}
        bool take(std::size_t bytes);
        void give(std::size_t bytes);

      private:
        const SearchProviderBounds bounds_;
        std::mutex mutex_;
        std::size_t calls_ = 0;
        std::size_t bytes_ = 0;
    };

    QStringList search(const QStringList& terms, std::size_t requestBytes);
    // Runs `query` with the reader on its thread. Within a bus call the call
    // is answered with the result from there, and what this returns is not
    // sent, unless the waiting calls are at their bounds: then the call gets
    // no results at once. Called directly, it waits for the result and
    // returns it.
    template <typename Result>
    Result answer(std::size_t requestBytes, std::function<Result(SearchIndexReader&)> query);
    // A call answered with nothing at once, perhaps one of a flood: what
    // reading it allocated goes back to the system once the calls stop.
    void refused();

    Activate activate_;
    std::optional<QDBusConnection> bus_;
    // Touched only on the reader's queue, which tasks may outlive.
    std::shared_ptr<SearchIndexReader> reader_;
    std::shared_ptr<Waiting> waiting_;
    std::chrono::steady_clock::time_point lastReturnAsked_;
    SerialQueue readerQueue_;
};

}  // namespace quorvane
