#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Join/JoinedRecords.hpp"
#include "Join/TextKey.hpp"
#include "Popover/RecordTables.hpp"

namespace quorvane {

// The searched texts of the popover prepared once: every folder name and
// every bookmark name and URL lowercased and in NFC, in one buffer, with
// what keeps an item out of the results decided ahead (a hidden folder, a
// trashed bookmark, a bookmark only in hidden folders). A query then costs
// one pass over the buffer instead of lowercasing every text again.
class SearchIndex {
  public:
    // A match, in result order: folders (by id, to be looked up as they are
    // now) first, then bookmarks of `bookmarks`.
    struct Match {
        const SharedText* folderId = nullptr;
        const JoinedBookmark* bookmark = nullptr;
    };

    SearchIndex() = default;
    // `folderIds` in search order; folders missing from `folders` are left out.
    static SearchIndex build(const SharedList<SharedText>& folderIds, const FolderTable& folders,
                             const BookmarkSelection& bookmarks, const TextSet& hidden);

    // `query` already trimmed, lowercased and in NFC, not empty. Calls
    // `visit` with each match in result order (no list of matches is built:
    // a one-letter query matches nearly everything).
    void search(std::string_view query, const std::function<void(const Match&)>& visit) const;

    std::size_t bufferSize() const { return buffer_.size(); }

  private:
    struct Entry {
        const SharedText* folderId;
        const JoinedBookmark* bookmark;
    };
    // Each text ends with a NUL byte, which no query holds, so a match never
    // runs from one text into the next.
    void addText(std::string_view text, std::uint32_t entry);

    SharedList<SharedText> folderIds_;
    BookmarkSelection bookmarks_;
    std::vector<Entry> entries_;
    std::string buffer_;
    std::vector<std::uint32_t> textStarts_;
    std::vector<std::uint32_t> textEntry_;
};

}  // namespace quorvane
