#include "App/DesktopSearch/SearchProvider.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// The terms in UTF-8, or nothing when they cannot be a query anyone typed:
// a term too long is refused before it is converted whole.
std::optional<std::vector<std::string>> queryWords(const QStringList& terms) {
    if (static_cast<std::size_t>(terms.size()) > SearchIndexReader::kMaxQueryTerms) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    for (const QString& term : terms) {
        // A UTF-16 unit takes at least one byte in UTF-8.
        if (static_cast<std::size_t>(term.size()) > SearchIndexReader::kMaxQueryBytes) {
            return std::nullopt;
        }
        words.push_back(term.toStdString());
    }
    if (!SearchIndexReader::acceptsQuery(words)) {
        return std::nullopt;
    }
    return words;
}

}  // namespace

SearchProvider::SearchProvider(std::filesystem::path indexFile, Activate activate)
    : activate_(std::move(activate)),
      reader_(std::make_shared<SearchIndexReader>(std::move(indexFile))),
      readerQueue_("app.quorvane.SearchIndexReader") {
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

SearchProvider::~SearchProvider() {
    if (bus_) {
        bus_->unregisterObject(kObjectPath);
        bus_->unregisterService(kBusName);
    }
}

bool SearchProvider::registerOn(QDBusConnection bus) {
    Logger logger("SpotlightIndexer");
    if (!bus.isConnected()) {
        logger.error("No session bus: the desktop's search cannot reach Quorvane");
        return false;
    }
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
        logger.error("The search provider's object path is taken on the session bus");
        return false;
    }
    if (!bus.registerService(kBusName)) {
        bus.unregisterObject(kObjectPath);
        logger.error("The search provider's bus name is taken: {}", bus.lastError().message().toStdString());
        return false;
    }
    bus_ = bus;
    return true;
}

template <typename Result>
Result SearchProvider::answer(std::function<Result(SearchIndexReader&)> query) {
    if (!calledFromDBus()) {
        return readerQueue_.sync([&] { return query(*reader_); });
    }
    setDelayedReply(true);
    readerQueue_.async([reader = reader_, query = std::move(query), reply = message().createReply(),
                        bus = connection()]() mutable {
        reply.setArguments({QVariant::fromValue(query(*reader))});
        bus.send(reply);
    });
    return Result{};
}

QStringList SearchProvider::search(const QStringList& terms) {
    std::optional<std::vector<std::string>> words = queryWords(terms);
    if (!words) {
        return {};
    }
    return answer<QStringList>([words = std::move(*words)](SearchIndexReader& reader) {
        std::string error;
        QStringList results;
        for (const std::string& identifier : reader.search(words, &error)) {
            results << QString::fromStdString(identifier);
        }
        if (!error.empty()) {
            Logger("SpotlightIndexer").error("Search failed: {}", error);
        }
        return results;
    });
}

QStringList SearchProvider::GetInitialResultSet(const QStringList& terms) {
    return search(terms);
}

// A narrower search is cheap enough to run afresh, and keeps the order.
QStringList SearchProvider::GetSubsearchResultSet(const QStringList&, const QStringList& terms) {
    return search(terms);
}

QList<QVariantMap> SearchProvider::GetResultMetas(const QStringList& identifiers) {
    return answer<QList<QVariantMap>>([identifiers](SearchIndexReader& reader) {
        std::vector<std::string> ids;
        for (const QString& identifier : identifiers) {
            ids.push_back(identifier.toStdString());
        }
        QList<QVariantMap> metas;
        for (const SearchHit& hit : reader.hits(ids)) {
            QVariantMap meta;
            meta["id"] = QString::fromStdString(hit.identifier);
            meta["name"] = QString::fromStdString(hit.title);
            if (hit.description) {
                meta["description"] = QString::fromStdString(*hit.description);
            }
            metas << meta;
        }
        return metas;
    });
}

void SearchProvider::ActivateResult(const QString& identifier, const QStringList&, uint) {
    if (activate_) {
        activate_(UserActivity{kSearchableItemActionType, identifier.toStdString(), std::nullopt});
    }
}

// Nothing in the application shows a search of its own.
void SearchProvider::LaunchSearch(const QStringList&, uint) {}

}  // namespace quorvane
