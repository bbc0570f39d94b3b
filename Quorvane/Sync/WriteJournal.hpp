#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// What a write request did to Safari's file, written to the container and
// synced before the file is replaced. The queue file learns a request's
// result only at the end of a pass; a process killed in between would
// otherwise find the request still pending at its next pass and apply it a
// second time. With the journal the next pass recognises the file it wrote
// and completes the request with the recorded result instead.
class WriteJournal {
  public:
    static constexpr const char* kFileName = "write-journal.json";

    struct Entry {
        std::string requestId;
        // Short SHA-256 digests of Safari's file just before and just after the replace.
        std::string baseDigest;
        std::string newDigest;
        // The ids the request made (creates only): still in the file, they
        // show that the request was applied even after Safari wrote it again.
        std::vector<std::string> newIds;
        json::object result;
    };

    explicit WriteJournal(AppGroupManager& appGroup) : appGroup_(appGroup) {}

    // The digest the entries hold, of a whole file's bytes.
    static std::string digest(std::string_view bytes);

    // Adds the entry (replacing one of the same request) and syncs it; false
    // when it could not be written, and then the replace must not happen.
    bool record(const Entry& entry) const;

    // The entries, in the order they were recorded, read from the file; none
    // when there is no journal.
    std::vector<Entry> load() const;

    // The recorded result of a request whose change is in the file that now
    // holds `currentBytes`: the file is the one its replace wrote, or one that
    // later journaled replaces wrote on top of it, or it still holds every id
    // the request made. `fileIds` gives the ids of the current file, asked
    // only when needed. Nothing when the request has no entry or its change
    // is not in the file (then it is to be carried out).
    static std::optional<json::object> appliedResult(const std::vector<Entry>& entries,
                                                     const std::string& requestId,
                                                     std::string_view currentBytes,
                                                     const std::function<std::set<std::string>()>& fileIds);

    // Keeps only the entries of these requests (the ones still pending).
    void keepOnly(const std::set<std::string>& requestIds) const;

  private:
    std::vector<Entry> loadFromFile() const;
    // The entries as this process last read or wrote them; needs mutex_.
    std::vector<Entry>& entriesLocked() const;
    bool store(const std::vector<Entry>& entries) const;

    AppGroupManager& appGroup_;
    // A request that timed out may still record its entry while a pass prunes.
    mutable std::mutex mutex_;
    // Only the application writes the journal, so what it wrote is what the
    // file holds: the file is read once per pass, not for every entry.
    mutable std::optional<std::vector<Entry>> cached_;
};

}  // namespace quorvane
