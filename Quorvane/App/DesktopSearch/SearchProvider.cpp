#include "App/DesktopSearch/SearchProvider.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// A request's fixed fields (path, interface, member, sender, destination,
// signature) and its header's padding, generously.
constexpr std::size_t kRequestHeaderBytes = 256;

// While calls are refused, asking for the freed memory back this often is
// enough: the return itself waits until the asking has stopped for a moment.
constexpr auto kReturnFreedMemoryEvery = std::chrono::milliseconds(50);

// What a list of strings takes in a request at most: the array's length, and
// for each string its length, its UTF-8 bytes (at most three per UTF-16
// unit), its NUL and padding.
std::size_t wireBytes(const QStringList& strings) {
    std::size_t bytes = 8;
    for (const QString& string : strings) {
        bytes += 8 + 3 * static_cast<std::size_t>(string.size());
    }
    return bytes;
}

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

bool SearchProvider::Waiting::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (calls_ + 1 > bounds_.waitingCalls || bytes_ + bytes > bounds_.waitingBytes) {
        return false;
    }
    calls_ += 1;
    bytes_ += bytes;
    return true;
}

void SearchProvider::Waiting::give(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    calls_ -= 1;
    bytes_ -= bytes;
}

SearchProvider::SearchProvider(std::filesystem::path indexFile, Activate activate,
                               SearchProviderBounds bounds)
    : activate_(std::move(activate)),
      reader_(std::make_shared<SearchIndexReader>(std::move(indexFile))),
      waiting_(std::make_shared<Waiting>(bounds)),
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
Result SearchProvider::answer(std::size_t requestBytes, std::function<Result(SearchIndexReader&)> query) {
    if (!calledFromDBus()) {
        return readerQueue_.sync([&] { return query(*reader_); });
    }
    if (!waiting_->take(requestBytes)) {
        refused();
        return Result{};
    }
    setDelayedReply(true);
    // Copies of a QDBusMessage share one body, which setArguments changes in
    // place, and the last copy let go frees the arguments. The reader sets
    // them, so it holds the only copy and lets it go: the temporary made here
    // is gone before the task is posted, and the task holds its message by a
    // pointer, which no copy of the task copies.
    auto reply = std::make_shared<QDBusMessage>(message().createReply());
    // The task keeps what the reply needs and what the query reads, taken
    // out of the request: nothing else of the call.
    readerQueue_.async([reader = reader_, waiting = waiting_, requestBytes, query = std::move(query),
                        reply = std::move(reply), bus = connection()]() mutable {
        reply->setArguments({QVariant::fromValue(query(*reader))});
        bus.send(*reply);
        // The reply held the request: only once both are gone may another call wait.
        reply.reset();
        waiting->give(requestBytes);
    });
    return Result{};
}

void SearchProvider::refused() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReturnAsked_ >= kReturnFreedMemoryEvery) {
        lastReturnAsked_ = now;
        returnFreedMemorySoon();
    }
}

QStringList SearchProvider::search(const QStringList& terms, std::size_t requestBytes) {
    std::optional<std::vector<std::string>> words = queryWords(terms);
    if (!words) {
        if (calledFromDBus()) {
            refused();
        }
        return {};
    }
    return answer<QStringList>(requestBytes, [words = std::move(*words)](SearchIndexReader& reader) {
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
    return search(terms, kRequestHeaderBytes + wireBytes(terms));
}

// A narrower search is cheap enough to run afresh, and keeps the order.
QStringList SearchProvider::GetSubsearchResultSet(const QStringList& previousResults,
                                                  const QStringList& terms) {
    return search(terms, kRequestHeaderBytes + wireBytes(previousResults) + wireBytes(terms));
}

QList<QVariantMap> SearchProvider::GetResultMetas(const QStringList& identifiers) {
    if (static_cast<std::size_t>(identifiers.size()) > kMaxResultMetas) {
        if (calledFromDBus()) {
            refused();
        }
        return {};
    }
    std::vector<std::string> ids;
    for (const QString& identifier : identifiers) {
        ids.push_back(identifier.toStdString());
    }
    return answer<QList<QVariantMap>>(
        kRequestHeaderBytes + wireBytes(identifiers), [ids = std::move(ids)](SearchIndexReader& reader) {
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
