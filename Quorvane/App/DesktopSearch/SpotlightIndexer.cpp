#include "App/DesktopSearch/SpotlightIndexer.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>

#include "App/DesktopSearch/SpotlightItems.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/BackgroundWork.hpp"
#include "Platform/Json.hpp"
#include "Platform/Paths.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

namespace {

// Runs `task` with the indexer while it lives.
template <typename Task>
auto whileAlive(const std::shared_ptr<SpotlightIndexer*>& self, Task task) {
    return
        [weak = std::weak_ptr<SpotlightIndexer*>(self), task = std::move(task)](auto&&... arguments) mutable {
            auto alive = weak.lock();
            if (alive && *alive != nullptr) {
                task(**alive, std::forward<decltype(arguments)>(arguments)...);
            }
        };
}

// What a run builds: the items that differ from what the index holds, and
// every identifier with the digest of its item.
struct BuiltItems {
    std::vector<SearchableItem> items;
    std::vector<SortedIds::Entry> entries;

    // Keeps `item` only when the index holds something else under its
    // identifier (or nothing): a run after one edit then sends one item, not
    // a hundred thousand, and frees each unchanged one at once.
    void add(SearchableItem item, std::string_view prefix, std::string_view rest, const SortedIds* base) {
        const std::uint64_t digest = itemDigest(item);
        entries.push_back(SortedIds::Entry{prefix, rest, digest});
        if (base == nullptr || digest == 0 || base->digest(prefix, rest) != digest) {
            items.push_back(std::move(item));
        }
    }
};

// The indexed bookmarks, in their order. A hundred thousand bookmarks are
// split into words and URLs on a few threads at once.
BuiltItems bookmarkItems(const BookmarkSelection& bookmarks, const SortedIds* base) {
    constexpr std::size_t kItemsPerPart = 16384;
    constexpr std::size_t kMostParts = 4;
    const std::size_t count = bookmarks.size();
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(count / kItemsPerPart, std::thread::hardware_concurrency()), 1, kMostParts);
    std::vector<BuiltItems> built(parts);
    auto build = [&](std::size_t part) {
        const std::size_t end = count * (part + 1) / parts;
        built[part].entries.reserve(end - count * part / parts);
        for (std::size_t i = count * part / parts; i < end; ++i) {
            const JoinedBookmark& bookmark = bookmarks[i];
            if (isIndexedBookmark(bookmark)) {
                built[part].add(bookmarkItem(bookmark), kBookmarkIdentifierPrefix, bookmark.id.view(), base);
            }
        }
    };
    std::vector<std::future<void>> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
        helpers.push_back(startInBackground([&build, part] {
            lowerCurrentThreadPriority();
            build(part);
        }));
    }
    build(0);
    for (auto& helper : helpers) {
        helper.get();
    }
    BuiltItems result = std::move(built[0]);
    for (std::size_t part = 1; part < parts; ++part) {
        result.items.insert(result.items.end(), std::make_move_iterator(built[part].items.begin()),
                            std::make_move_iterator(built[part].items.end()));
        result.entries.insert(result.entries.end(), built[part].entries.begin(), built[part].entries.end());
    }
    return result;
}

// Orders identifiers given as two pieces as their joined bytes would be.
int compareJoined(std::string_view prefixA, std::string_view restA, std::string_view prefixB,
                  std::string_view restB) {
    const std::size_t common = std::min(prefixA.size(), prefixB.size());
    if (int order = prefixA.substr(0, common).compare(prefixB.substr(0, common)); order != 0) {
        return order;
    }
    // One prefix begins the other: what follows the shorter one goes on in its rest.
    if (prefixA.size() > common) {
        std::string_view tail = prefixA.substr(common);
        const int order = tail.compare(0, std::min(tail.size(), restB.size()), restB.substr(0, tail.size()));
        if (order != 0 || restB.size() < tail.size()) {
            return order != 0 ? order : 1;
        }
        return restA.compare(restB.substr(tail.size()));
    }
    if (prefixB.size() > common) {
        return -compareJoined(prefixB, restB, prefixA, restA);
    }
    return restA.compare(restB);
}

// Whole identifiers as entries whose items' digests are not known.
std::vector<SortedIds::Entry> entriesOf(const std::vector<std::string>& ids) {
    std::vector<SortedIds::Entry> entries;
    entries.reserve(ids.size());
    for (const std::string& id : ids) {
        entries.push_back(SortedIds::Entry{{}, id, 0});
    }
    return entries;
}

// With no place for it, the snapshot has no name: it is never read, and each
// run's write of it fails and is logged.
std::filesystem::path snapshotIn(const std::optional<std::filesystem::path>& directory) {
    return directory ? *directory / kSpotlightSnapshotFileName : std::filesystem::path();
}

}  // namespace

SortedIds::SortedIds(std::vector<std::string> ids) : SortedIds(entriesOf(ids)) {
    std::vector<std::uint64_t>().swap(digests_);  // none known: no room kept for them
}

SortedIds::SortedIds(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return compareJoined(a.prefix, a.rest, b.prefix, b.rest) < 0;
    });
    std::size_t bytes = 0;
    for (const Entry& entry : entries) {
        bytes += entry.prefix.size() + entry.rest.size();
    }
    bytes_.reserve(bytes);
    ends_.reserve(entries.size());
    digests_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (i > 0 && compareJoined(entries[i - 1].prefix, entries[i - 1].rest, entry.prefix, entry.rest) == 0) {
            // Which of two items under one identifier the index kept is not known.
            digests_.back() = 0;
            continue;
        }
        bytes_ += entry.prefix;
        bytes_ += entry.rest;
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        digests_.push_back(entry.digest);
    }
}

std::uint64_t SortedIds::digest(std::string_view prefix, std::string_view rest) const {
    if (digests_.empty()) {
        return 0;
    }
    std::size_t low = 0;
    std::size_t high = size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = compareJoined((*this)[middle], {}, prefix, rest);
        if (order == 0) {
            return digests_[middle];
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return 0;
}

std::vector<std::string> SortedIds::missingFrom(const SortedIds& other) const {
    std::vector<std::string> missing;
    std::size_t theirs = 0;
    for (std::size_t mine = 0; mine < size(); ++mine) {
        const std::string_view id = (*this)[mine];
        while (theirs < other.size() && other[theirs] < id) {
            ++theirs;
        }
        if (theirs == other.size() || other[theirs] != id) {
            missing.emplace_back(id);
        }
    }
    return missing;
}

std::set<std::string> SortedIds::toSet() const {
    std::set<std::string> set;
    for (std::size_t i = 0; i < size(); ++i) {
        set.emplace_hint(set.end(), (*this)[i]);
    }
    return set;
}

void SortedIds::countHeldBytes(HeldBytes& into) const {
    into.string(bytes_);
    into.vector(ends_);
    into.vector(digests_);
}

std::optional<std::filesystem::path> SpotlightIndexer::spotlightDirectory(
    const std::optional<std::filesystem::path>& containerURL) {
    return containerURL ? containerURL : privateRuntimeDirectory();
}

SpotlightIndexer::SpotlightIndexer(Dependencies dependencies)
    : logger_("SpotlightIndexer"),
      source_(dependencies.source),
      index_(std::move(dependencies.index)),
      snapshotURL_(dependencies.snapshotURL ? *dependencies.snapshotURL
                                            : snapshotIn(spotlightDirectory(dependencies.containerURL))),
      mainQueue_(dependencies.mainQueue),
      queue_(dependencies.queue),
      delay_(dependencies.delay),
      self_(std::make_shared<SpotlightIndexer*>(this)) {
    auto data = readWholeFile(snapshotURL_);
    auto ids = data ? parseJson(*data) : std::nullopt;
    auto strings = ids ? jsonStringArray(&*ids) : std::nullopt;
    if (strings) {
        lastIndexedIds_ = std::make_shared<const SortedIds>(std::move(*strings));
        snapshotMatches_ = true;
    }
}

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

SpotlightInputs SpotlightInputs::of(std::vector<JoinedBookmark> bookmarks,
                                    std::vector<JoinedFolder> folders) {
    SpotlightInputs inputs;
    std::vector<std::uint32_t> positions(bookmarks.size());
    for (std::uint32_t i = 0; i < positions.size(); ++i) {
        positions[i] = i;
    }
    inputs.bookmarks = BookmarkSelection(
        std::make_shared<const std::vector<JoinedBookmark>>(std::move(bookmarks)), std::move(positions));
    std::vector<SharedText> ids;
    for (const JoinedFolder& folder : folders) {
        ids.push_back(folder.id);
    }
    inputs.folderIds = SharedList<SharedText>(std::move(ids));
    inputs.folderById = FolderTable::build(std::move(folders));
    return inputs;
}

void SpotlightIndexer::reindex() {
    SpotlightInputs inputs = source_.inputs();
    if (inputs.readFailure) {
        return;  // the index keeps what it has while the file cannot be read
    }
    auto shared = std::make_shared<SpotlightInputs>(std::move(inputs));
    IdSet base = indexMatchesDigests_ ? lastIndexedIds_ : nullptr;
    queue_.post([shared, base, weak = std::weak_ptr<SpotlightIndexer*>(self_), &mainQueue = mainQueue_] {
        auto run = std::make_shared<Run>();
        run->base = base;
        BuiltItems built = bookmarkItems(shared->bookmarks, base.get());
        shared->forEachFolder([&](const JoinedFolder& folder) {
            if (isIndexedFolder(folder)) {
                built.add(folderItem(folder), kFolderIdentifierPrefix, folder.id.view(), base.get());
            }
        });
        run->items = std::move(built.items);
        run->ids = std::make_shared<const SortedIds>(std::move(built.entries));
        mainQueue.post([weak, run] {
            auto alive = weak.lock();
            if (alive && *alive != nullptr) {
                (*alive)->enqueue(run);
            }
        });
    });
}

void SpotlightIndexer::enqueue(std::shared_ptr<Run> run) {
    if (pending_) {
        releaseInBackground(std::move(pending_));  // an older run still waiting is superseded
    }
    pending_ = std::move(run);
    if (!applying_) {
        applyNext();
    }
}

void SpotlightIndexer::applyNext() {
    if (!pending_) {
        return;
    }
    std::shared_ptr<Run> run = std::move(pending_);
    pending_.reset();
    if (run->base && (run->base != lastIndexedIds_ || !indexMatchesDigests_)) {
        // Compared with what an earlier run has since replaced: its unchanged
        // items may not be what the index now holds. Built again.
        releaseInBackground(std::move(run));
        reindex();
        return;
    }
    applying_ = true;
    bool coldStart = !hasDoneColdStart_;

    auto indexAll = whileAlive(self_, [run](SpotlightIndexer& self) {
        // The items go to the index; the run keeps only its ids from here on.
        self.index_->indexSearchableItems(
            std::move(run->items),
            whileAlive(self.self_, [run](SpotlightIndexer& indexer, std::optional<IndexError> error) {
                if (error) {
                    indexer.fail(*error);
                } else {
                    indexer.removeStale(run);
                }
            }));
    });
    if (!coldStart) {
        if (run->items.empty()) {
            removeStale(run);  // nothing new or changed to send
        } else {
            indexAll();
        }
        return;
    }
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

// The difference of two large sets is taken on the queue; the main thread
// only passes the result on.
void SpotlightIndexer::removeStale(const std::shared_ptr<Run>& run) {
    queue_.post([run, previous = lastIndexedIds_, weak = std::weak_ptr<SpotlightIndexer*>(self_),
                 &mainQueue = mainQueue_] {
        auto stale = std::make_shared<std::vector<std::string>>(previous->missingFrom(*run->ids));
        bool unchanged = stale->empty() && previous->size() == run->ids->size();
        mainQueue.post([weak, run, stale, unchanged] {
            auto alive = weak.lock();
            if (!alive || *alive == nullptr) {
                return;
            }
            SpotlightIndexer& self = **alive;
            if (stale->empty()) {
                self.commit(run, unchanged);
                return;
            }
            self.index_->deleteSearchableItemsWithIdentifiers(
                std::move(*stale),
                whileAlive(self.self_, [run](SpotlightIndexer& indexer, std::optional<IndexError> error) {
                    if (error) {
                        indexer.fail(*error);
                    } else {
                        indexer.commit(run, false);
                    }
                }));
        });
    });
}

// The new ids become the last indexed ones; the snapshot is encoded and
// written on the queue, and the run ends back on the main thread.
void SpotlightIndexer::commit(const std::shared_ptr<Run>& run, bool unchanged) {
    IdSet previous = std::exchange(lastIndexedIds_, run->ids);
    indexMatchesDigests_ = true;
    releaseInBackground(std::move(previous));
    if (snapshotMatches_ && unchanged) {
        // The file already holds exactly these ids: counted as written.
        ++snapshotWritesSkipped_;
        hasDoneColdStart_ = true;
        finishApply();
        return;
    }
    queue_.post([ids = run->ids, file = snapshotURL_, weak = std::weak_ptr<SpotlightIndexer*>(self_),
                 &mainQueue = mainQueue_] {
        json::array array;
        array.reserve(ids->size());
        for (std::size_t i = 0; i < ids->size(); ++i) {
            array.emplace_back((*ids)[i]);
        }
        std::string error;
        int code = 0;
        if (file.empty()) {
            code = ENOENT;
        } else if (!writeFileAtomically(file, serializeJson(json::value(std::move(array))), &error)) {
            code = errno != 0 ? errno : EIO;
        }
        mainQueue.post([weak, code] {
            auto alive = weak.lock();
            if (!alive || *alive == nullptr) {
                return;
            }
            SpotlightIndexer& self = **alive;
            if (code != 0) {
                self.snapshotMatches_ = false;
                self.logger_.error("reindex failed: domain={} code={}", "POSIX", code);
            } else {
                self.snapshotMatches_ = true;
                ++self.snapshotWrites_;
                self.hasDoneColdStart_ = true;
            }
            self.finishApply();
        });
    });
}

void SpotlightIndexer::fail(const IndexError& error) {
    indexMatchesDigests_ = false;  // the next run sends every item again
    logger_.error("reindex failed: domain={} code={}", error.domain, error.code);
    finishApply();
}

void SpotlightIndexer::finishApply() {
    applying_ = false;
    // A run builds and frees a hundred thousand items, id lists and the
    // snapshot's encoding on several threads: what it freed goes back.
    returnFreedMemorySoon();
    applyNext();
}

void SpotlightIndexer::countKeptBytes(HeldBytes& into) const {
    auto countIds = [&into](const IdSet& ids) {
        if (ids && into.firstVisit(ids.get())) {
            ids->countHeldBytes(into);
        }
    };
    countIds(lastIndexedIds_);
    if (pending_) {
        countIds(pending_->ids);
        countIds(pending_->base);
        into.vector(pending_->items);
        for (const SearchableItem& item : pending_->items) {
            for (const std::string* text :
                 {&item.uniqueIdentifier, &item.domainIdentifier, &item.contentType, &item.title}) {
                into.string(*text);
            }
            into.vector(item.keywords);
        }
    }
}

}  // namespace quorvane
