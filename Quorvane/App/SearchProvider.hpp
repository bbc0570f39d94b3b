#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "App/SqliteSearchIndex.hpp"
#include "App/UserActivity.hpp"

namespace quorvane {

// Answers the desktop's search (the GNOME Shell search-provider interface on
// the session bus) from the index file, through a read connection of its
// own. It answers only while the application runs: no service file starts it.
class SearchProvider final : public QObject {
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

    SearchIndexReader reader_;
    Activate activate_;
    std::optional<QDBusConnection> bus_;
};

}  // namespace quorvane
