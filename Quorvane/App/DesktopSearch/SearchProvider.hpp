#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "App/DesktopSearch/SqliteSearchIndex.hpp"
#include "App/DesktopSearch/UserActivity.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

// Answers the desktop's search (the GNOME Shell search-provider interface on
// the session bus) from the index file, through a read connection of its
// own. It answers only while the application runs: no service file starts it.
// Any peer on the bus may ask, so queries run on the reader's own thread and
// each call is answered from there when its query is done; the main thread
// only hands them over. A query too long to be typed is answered with nothing
// at once.
class SearchProvider final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
  public:
    static constexpr const char* kBusName = "app.quorvane.Quorvane.SearchProvider";
    static constexpr const char* kObjectPath = "/app/quorvane/Quorvane/SearchProvider";

    using Activate = std::function<void(const UserActivity&)>;

    SearchProvider(std::filesystem::path indexFile, Activate activate);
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
    QStringList search(const QStringList& terms);
    // Runs `query` with the reader on its thread. Within a bus call the call
    // is answered with the result from there, and what this returns is not
    // sent; called directly, it waits for the result and returns it.
    template <typename Result>
    Result answer(std::function<Result(SearchIndexReader&)> query);

    Activate activate_;
    std::optional<QDBusConnection> bus_;
    // Touched only on the reader's queue, which tasks may outlive.
    std::shared_ptr<SearchIndexReader> reader_;
    SerialQueue readerQueue_;
};

}  // namespace quorvane
