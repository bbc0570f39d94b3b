#include "Popover/SearchIndex.hpp"

#include <string.h>

#include <algorithm>

#include "Platform/Text.hpp"

namespace quorvane {

namespace {

void appendLowercased(std::string& buffer, std::string_view text) {
    if (isAscii(text)) {
        for (char c : text) {
            buffer.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return;
    }
    buffer += lowercased(text);
}

}  // namespace

void SearchIndex::addText(std::string_view text, std::uint32_t entry) {
    textStarts_.push_back(static_cast<std::uint32_t>(buffer_.size()));
    textEntry_.push_back(entry);
    const std::size_t start = buffer_.size();
    appendLowercased(buffer_, text);
    // A NUL inside a name would let a match span it; a blank keeps texts apart as well.
    std::replace(buffer_.begin() + static_cast<std::ptrdiff_t>(start), buffer_.end(), '\0', ' ');
    buffer_.push_back('\0');
}

SearchIndex SearchIndex::build(const SharedList<SharedText>& folderIds, const FolderTable& folders,
                               const BookmarkSelection& bookmarks, const TextSet& hidden) {
    SearchIndex index;
    index.folderIds_ = folderIds;
    index.bookmarks_ = bookmarks;
    index.buffer_.reserve(bookmarks.size() * 80 + folderIds.size() * 24);
    for (const SharedText& id : folderIds) {
        const JoinedFolder* folder = folders.find(id);
        if (folder == nullptr || (!hidden.empty() && hidden.contains(folder->id))) {
            continue;
        }
        const auto entry = static_cast<std::uint32_t>(index.entries_.size());
        index.entries_.push_back(Entry{&id, nullptr});
        index.addText(folder->name, entry);
    }
    bookmarks.forEach([&](const JoinedBookmark& bookmark) {
        if (bookmark.status == "trashed") {
            return;
        }
        if (!hidden.empty() && !bookmark.folders.empty() &&
            std::all_of(bookmark.folders.begin(), bookmark.folders.end(),
                        [&](const SharedText& folderId) { return hidden.contains(folderId); })) {
            return;
        }
        const auto entry = static_cast<std::uint32_t>(index.entries_.size());
        index.entries_.push_back(Entry{nullptr, &bookmark});
        index.addText(bookmark.name, entry);
        index.addText(bookmark.url, entry);
    });
    return index;
}

void SearchIndex::search(std::string_view query, const std::function<void(const Match&)>& visit) const {
    if (query.empty() || query.find('\0') != std::string_view::npos) {
        return;
    }
    const std::string_view all(buffer_);
    std::uint32_t lastEntry = UINT32_MAX;
    std::size_t from = 0;
    std::size_t text = 0;
    while (from < all.size()) {
        const void* hit = memmem(all.data() + from, all.size() - from, query.data(), query.size());
        if (hit == nullptr) {
            break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - all.data());
        // Hits come in buffer order: the text holding one is found by walking on.
        while (text + 1 < textStarts_.size() && textStarts_[text + 1] <= at) {
            ++text;
        }
        const std::size_t textStart = textStarts_[text];
        const std::size_t textEnd =
            text + 1 < textStarts_.size() ? textStarts_[text + 1] - 1 : all.size() - 1;
        const std::string_view body = all.substr(textStart, textEnd - textStart);
        if (!isGraphemeBoundary(body, at - textStart) ||
            !isGraphemeBoundary(body, at - textStart + query.size())) {
            from = at + 1;
            continue;
        }
        const std::uint32_t entry = textEntry_[text];
        if (entry != lastEntry) {
            visit(Match{entries_[entry].folderId, entries_[entry].bookmark});
            lastEntry = entry;
        }
        // One match per entry is enough: go on after the entry's last text.
        std::size_t next = text + 1;
        while (next < textEntry_.size() && textEntry_[next] == entry) {
            ++next;
        }
        from = next < textStarts_.size() ? textStarts_[next] : all.size();
    }
}

}  // namespace quorvane
