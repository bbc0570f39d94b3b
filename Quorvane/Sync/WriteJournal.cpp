/*
 * Keeps a journal file of write requests, each with its request id, digests of the file before and
 * after the write, the ids it created and its result. Entries are cached under mutex_: load always
 * rereads the file, while record and keepOnly start from the cache and replace or prune it.
 * appliedResult decides from the current file bytes whether a request's write still stands. It
 * first follows the digest chain back through journaled writes and otherwise looks for the
 * request's new ids in the file.
 */
#include "Sync/WriteJournal.hpp"

#include <algorithm>

#include "SafariPlist/PlistBackupManager.hpp"

namespace quorvane {

std::string WriteJournal::digest(std::string_view bytes) {
    return PlistBackupManager::shortContentHash(bytes);
}

std::vector<WriteJournal::Entry> WriteJournal::load() const {
    // Always rereads, replacing the cache, and returns a copy so the caller holds no reference
    // into it.
    std::lock_guard lock(mutex_);
    cached_ = loadFromFile();
    return *cached_;
}

// The caller must hold mutex_; the file is read only when nothing is cached yet.
std::vector<WriteJournal::Entry>& WriteJournal::entriesLocked() const {
    if (!cached_) {
        cached_ = loadFromFile();
    }
    return *cached_;
}

std::vector<WriteJournal::Entry> WriteJournal::loadFromFile() const {
    std::vector<Entry> entries;
    const std::optional<json::object> root = appGroup_.readJSON(kFileName);
    const json::array* list = root ? jsonObjectArray(*root, "entries") : nullptr;
    // A missing file or "entries" array gives an empty list; entries lacking an id, either digest
    // or a result object are dropped, and missing newIds become empty.
    if (list == nullptr) {
        return entries;
    }
    for (const json::value& element : *list) {
        const json::object& object = element.get_object();
        const json::object* result = jsonObject(object, "result");
        auto id = jsonString(object, "id");
        auto base = jsonString(object, "baseDigest");
        auto written = jsonString(object, "newDigest");
        if (!id || !base || !written || result == nullptr) {
            continue;
        }
        entries.push_back(Entry{std::move(*id), std::move(*base), std::move(*written),
                                jsonStringArray(object, "newIds").value_or(std::vector<std::string>{}),
                                *result});
    }
    return entries;
}

bool WriteJournal::store(const std::vector<Entry>& entries) const {
    json::array list;
    for (const Entry& entry : entries) {
        json::array ids;
        for (const std::string& id : entry.newIds) {
            ids.emplace_back(id);
        }
        list.emplace_back(json::object{{"id", entry.requestId},
                                       {"baseDigest", entry.baseDigest},
                                       {"newDigest", entry.newDigest},
                                       {"newIds", std::move(ids)},
                                       {"result", entry.result}});
    }
    // Written whole, synced and renamed into place.
    return appGroup_.writeJSON(kFileName, json::object{{"entries", std::move(list)}});
}

bool WriteJournal::record(const Entry& entry) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries = entriesLocked();
    // Any earlier entry for the same id is replaced, so each id appears once, newest last; the
    // cache changes only when the file was written, so the two stay alike.
    std::erase_if(entries, [&](const Entry& e) { return e.requestId == entry.requestId; });
    entries.push_back(entry);
    if (!store(entries)) {
        return false;
    }
    cached_ = std::move(entries);
    return true;
}

void WriteJournal::keepOnly(const std::set<std::string>& requestIds) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry>& entries = entriesLocked();
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const Entry& e) { return !requestIds.contains(e.requestId); });
    // Nothing pruned means no write.
    if (entries.size() == before) {
        return;
    }
    if (!entries.empty()) {
        store(entries);
        return;
    }
    // Nothing left to remember: the file goes (only this process writes it).
    if (auto path = appGroup_.containerURL()) {
        std::error_code ignored;
        std::filesystem::remove(*path / kFileName, ignored);
    }
}

std::optional<json::object> WriteJournal::appliedResult(
    const std::vector<Entry>& entries, const std::string& requestId, std::string_view currentBytes,
    const std::function<std::set<std::string>()>& fileIds) {
    auto own = std::find_if(entries.rbegin(), entries.rend(),
                            [&](const Entry& e) { return e.requestId == requestId; });
    if (own == entries.rend()) {
        return std::nullopt;
    }
    // Back from the file as it is, through the replaces that wrote it: each
    // journaled file was written over the one its entry names as base.
    std::string digestNow = digest(currentBytes);
    std::vector<bool> used(entries.size(), false);
    // Example: A wrote d0 to d1 and B wrote d1 to d2; with the file at d2 and A asked for, B
    // matches, the search steps to d1, A matches and its result returns. used stops a digest cycle
    // from looping forever.
    for (bool found = true; found;) {
        found = false;
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (!used[i] && entries[i].newDigest == digestNow) {
                if (entries[i].requestId == requestId) {
                    return own->result;
                }
                used[i] = true;
                digestNow = entries[i].baseDigest;
                found = true;
                break;
            }
        }
    }
    // Safari wrote the file since: new items still there show the change was made.
    if (!own->newIds.empty()) {
        const std::set<std::string> ids = fileIds();
        if (std::all_of(own->newIds.begin(), own->newIds.end(),
                        [&](const std::string& id) { return ids.contains(id); })) {
            return own->result;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane
