#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Join/JoinedRecords.hpp"
#include "Join/TextKey.hpp"
#include "Popover/RecordTables.hpp"
#include "Popover/RowList.hpp"

namespace quorvane {

// The searched texts of the popover prepared once: every folder name and
// every bookmark name and URL lowercased and in NFC, in one buffer, with
// what keeps an item out of the results decided ahead (a hidden folder, a
// trashed bookmark, a bookmark only in hidden folders). A query then costs
// one pass over the buffer instead of lowercasing every text again.
class SearchIndex {
  public:
    SearchIndex() = default;
    // `folderIds` in search order; folders missing from `folders` are left
    // out. The index's memory is used again: a fresh index of 100k bookmarks
    // spends a good part of its time having new pages zeroed.
    void rebuild(const SharedList<SharedText>& folderIds, const FolderTable& folders,
                 const BookmarkSelection& bookmarks, const TextSet& hidden);
    // Lets go of the records and empties the index, keeping its memory.
    void clear();
    // False when empty or cleared.
    bool isBuilt() const { return built_; }

    // Appends the matches to `rows` in result order: the folders, as
    // `folders` holds them now (a star toggle keeps the prepared texts), then
    // the bookmarks, pointing into the selection the index was built from.
    // `query` already trimmed, lowercased and in NFC.
    void search(std::string_view query, const FolderTable& folders, std::vector<RowItem>& rows) const;

    std::size_t bufferSize() const { return buffer_.size(); }
    // For the memory report: the prepared texts and their tables.
    void countHeldBytes(HeldBytes& into) const;

  private:
    struct Entry {
        const SharedText* folderId;
        const JoinedBookmark* bookmark;
    };
    void addEntry(Entry entry);
    // Each text ends with a NUL byte, which no query holds, so a match never
    // runs from one text into the next.
    void addText(std::string_view text);
    // Whether the match [at, at + length) of text `text` starts and ends on
    // grapheme-cluster boundaries.
    bool matchIsWholeClusters(std::size_t text, std::size_t at, std::size_t length) const;

    SharedList<SharedText> folderIds_;
    BookmarkSelection bookmarks_;
    std::vector<Entry> entries_;
    std::string buffer_;
    // Where each text starts, one more for the end of the buffer.
    std::vector<std::uint32_t> textStarts_{0};
    std::vector<std::uint32_t> textEntry_;
    // The first text of each entry, one more for the end.
    std::vector<std::uint32_t> entryFirstText_{0};
    bool built_ = false;
};

}  // namespace quorvane
