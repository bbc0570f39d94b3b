/*
 * Mirrors the popover's bookmarks and folders into the desktop search index. A source change bumps
 * a generation and posts a delayed check to the build queue. Only the newest generation goes on:
 * it copies the inputs on the main queue, builds items on the build queue and hands the run back
 * to the main queue. Runs apply one at a time: a cold start wipes both domains, then all items are
 * indexed, vanished ids are deleted and the id set is committed to a JSON snapshot.
 */
#include "App/SpotlightIndexer.hpp"

#include <cerrno>

#include "App/SpotlightItems.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

// Runs `task` with the indexer while it lives.
template <typename Task>
auto whileAlive(const std::shared_ptr<SpotlightIndexer*>& self, Task task) {
    // Holds only a weak reference, so the task is skipped once the indexer is gone or its
    // destructor has nulled the shared pointee.
    return
        [weak = std::weak_ptr<SpotlightIndexer*>(self), task = std::move(task)](auto&&... arguments) mutable {
            auto alive = weak.lock();
            if (alive && *alive != nullptr) {
                task(**alive, std::forward<decltype(arguments)>(arguments)...);
            }
        };
}

}  // namespace

std::filesystem::path SpotlightIndexer::spotlightDirectory(
    const std::optional<std::filesystem::path>& containerURL) {
    return containerURL ? *containerURL : temporaryDirectory();
}

SpotlightIndexer::SpotlightIndexer(Dependencies dependencies)
    : logger_("SpotlightIndexer"),
      source_(dependencies.source),
      index_(std::move(dependencies.index)),
      snapshotURL_(dependencies.snapshotURL
                       ? *dependencies.snapshotURL
                       : spotlightDirectory(dependencies.containerURL) / kSpotlightSnapshotFileName),
      mainQueue_(dependencies.mainQueue),
      queue_(dependencies.queue),
      delay_(dependencies.delay),
      self_(std::make_shared<SpotlightIndexer*>(this)) {
    // A missing file, bad JSON or anything but a string array leaves lastIndexedIds_ empty and
    // snapshotMatches_ false, so the first commit writes the file even if its ids match.
    auto data = readWholeFile(snapshotURL_);
    auto ids = data ? parseJson(*data) : std::nullopt;
    auto strings = ids ? jsonStringArray(&*ids) : std::nullopt;
    if (strings) {
        lastIndexedIds_.insert(strings->begin(), strings->end());
        snapshotMatches_ = true;
    }
}

// Queued closures that still hold self_ now see null and skip their work.
SpotlightIndexer::~SpotlightIndexer() {
    *self_ = nullptr;
}

void SpotlightIndexer::start() {
    cancellables_ =
        source_.observe(whileAlive(self_, [](SpotlightIndexer& indexer) { indexer.scheduleReindex(); }));
}

void SpotlightIndexer::scheduleReindex() {
    // The queue cannot take back a submitted item: a newer generation voids it.
    std::uint64_t generation = ++*generation_;
    // Example with a 0.2 s delay: changes at 0 and 0.1 s post generations 1 and 2. At 0.2 s the
    // first finds the counter at 2 and returns; at 0.3 s the second goes on. The counter is atomic
    // because it is read on the build queue.
    queue_.postAfter(delay_, [current = generation_, generation,
                              weak = std::weak_ptr<SpotlightIndexer*>(self_), &mainQueue = mainQueue_] {
        if (current->load() != generation) {
            return;
        }
        mainQueue.post([weak] {
            auto alive = weak.lock();
            if (alive && *alive != nullptr) {
                (*alive)->reindex();
            }
        });
    });
}

void SpotlightIndexer::reindex() {
    SpotlightInputs inputs = source_.inputs();
    if (inputs.readFailure) {
        return;  // the index keeps what it has while the file cannot be read
    }
    auto shared = std::make_shared<SpotlightInputs>(std::move(inputs));
    queue_.post([shared, weak = std::weak_ptr<SpotlightIndexer*>(self_), &mainQueue = mainQueue_] {
        Run run;
        // Bookmarks come first, then folders; two items with one identifier leave both items in
        // the run but only one id in the set.
        for (const JoinedBookmark& bookmark : shared->bookmarks) {
            if (isIndexedBookmark(bookmark)) {
                run.items.push_back(bookmarkItem(bookmark));
                run.ids.insert(run.items.back().uniqueIdentifier);
            }
        }
        for (const JoinedFolder& folder : shared->folders) {
            if (isIndexedFolder(folder)) {
                run.items.push_back(folderItem(folder));
                run.ids.insert(run.items.back().uniqueIdentifier);
            }
        }
        auto built = std::make_shared<Run>(std::move(run));
        mainQueue.post([weak, built] {
            auto alive = weak.lock();
            if (alive && *alive != nullptr) {
                (*alive)->enqueue(std::move(*built));
            }
        });
    });
}

void SpotlightIndexer::enqueue(Run run) {
    // Example: while run A applies, B then C arrive; C replaces B, so only C is applied after A.
    pending_ = std::move(run);  // an older run still waiting is superseded
    if (!applying_) {
        applyNext();
    }
}

void SpotlightIndexer::applyNext() {
    if (!pending_) {
        return;
    }
    applying_ = true;
    auto run = std::make_shared<Run>(std::move(*pending_));
    pending_.reset();
    // Read now: the flag turns true only when a snapshot commit succeeds or is skipped, so a cold
    // start that fails is repeated by the next run.
    bool coldStart = !hasDoneColdStart_;

    auto removeStale = whileAlive(self_, [run](SpotlightIndexer& self) {
        std::vector<std::string> stale;
        // Example: last indexed {a,b,c} and a run of {b,c,d} give stale {a}; no other run can
        // change lastIndexedIds_ meanwhile, since only one applies at a time.
        for (const std::string& id : self.lastIndexedIds_) {
            if (!run->ids.contains(id)) {
                stale.push_back(id);
            }
        }
        auto commit = whileAlive(self.self_, [run](SpotlightIndexer& indexer) {
            bool unchanged = indexer.lastIndexedIds_ == run->ids;
            indexer.lastIndexedIds_ = std::move(run->ids);
            indexer.writeSnapshot(indexer.lastIndexedIds_, unchanged);
            indexer.finishApply();
        });
        if (stale.empty()) {
            commit();
            return;
        }
        // On failure nothing is committed, so these ids stay in lastIndexedIds_ and the next run
        // tries to remove them again.
        self.index_->deleteSearchableItemsWithIdentifiers(
            std::move(stale), whileAlive(self.self_, [commit](SpotlightIndexer& indexer,
                                                              std::optional<IndexError> error) mutable {
                if (error) {
                    indexer.fail(*error);
                } else {
                    commit();
                }
            }));
    });
    auto indexAll = whileAlive(self_, [run, removeStale](SpotlightIndexer& self) {
        // The run keeps only its ids from here on.
        self.index_->indexSearchableItems(
            std::move(run->items),
            whileAlive(self.self_,
                       [removeStale](SpotlightIndexer& indexer, std::optional<IndexError> error) mutable {
                           if (error) {
                               indexer.fail(*error);
                           } else {
                               removeStale();
                           }
                       }));
    });
    if (!coldStart) {
        indexAll();
        return;
    }
    // A cold start clears both domains first, so items indexed earlier but absent from the
    // snapshot cannot linger.
    index_->deleteSearchableItemsWithDomainIdentifiers(
        {kBookmarkDomain, kFolderDomain},
        whileAlive(self_, [indexAll](SpotlightIndexer& indexer, std::optional<IndexError> error) mutable {
            if (error) {
                indexer.fail(*error);
            } else {
                indexAll();
            }
        }));
}

void SpotlightIndexer::writeSnapshot(const std::set<std::string>& ids, bool unchanged) {
    // Example: a snapshot read as {a,b} and a run of {a,b} count a skip without touching the file.
    if (snapshotMatches_ && unchanged) {
        // The file already holds exactly these ids: counted as written.
        ++snapshotWritesSkipped_;
        hasDoneColdStart_ = true;
        return;
    }
    json::array array;
    for (const std::string& id : ids) {
        array.emplace_back(id);
    }
    std::string error;
    // A failed write clears snapshotMatches_, so the next commit writes even unchanged ids, and
    // leaves hasDoneColdStart_ false, so the next run wipes both domains again.
    if (!writeFileAtomically(snapshotURL_, serializeJson(json::value(std::move(array))), &error)) {
        int code = errno;
        snapshotMatches_ = false;
        logger_.error("reindex failed: domain={} code={}", "POSIX", code);
        return;
    }
    snapshotMatches_ = true;
    ++snapshotWrites_;
    hasDoneColdStart_ = true;
}

void SpotlightIndexer::fail(const IndexError& error) {
    logger_.error("reindex failed: domain={} code={}", error.domain, error.code);
    finishApply();
}

void SpotlightIndexer::finishApply() {
    // Cleared first: with nothing pending it stays false, so the next enqueue starts applying at
    // once.
    applying_ = false;
    applyNext();
}

}  // namespace quorvane
