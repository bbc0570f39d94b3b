#include "Popover/SearchIndex.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Text.hpp"

namespace quorvane {

namespace {

bool isAsciiByte(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Lowercases the ASCII letters of `count` bytes at `bytes` eight at a time
// and turns NUL bytes (which would let a match span two texts) into blanks;
// false, leaving the bytes half done, when any byte is not ASCII.
bool lowercaseAscii(char* bytes, std::size_t count) {
    std::size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        if ((word & kHighBits) != 0) {
            return false;
        }
        // Per byte, the high bit says: at least 'A', above 'Z', not zero. No
        // sum carries into the next byte, all bytes being below 0x80.
        const std::uint64_t atLeastA = word + (0x80 - 'A') * kEachByte;
        const std::uint64_t aboveZ = word + (0x7F - 'Z') * kEachByte;
        const std::uint64_t zero = ~(word + 0x7F * kEachByte) & kHighBits;
        const std::uint64_t upper = atLeastA & ~aboveZ & kHighBits;
        word |= upper >> 2;  // 0x20: the lowercase letter
        word |= zero >> 2;   // 0x20: a blank
        std::memcpy(bytes + at, &word, 8);
    }
    for (; at < count; ++at) {
        char& c = bytes[at];
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '\0') {
            c = ' ';
        }
    }
    return true;
}

// Appends `text` lowercased and in NFC, NUL bytes as blanks. ASCII, the
// common case, is lowercased here; any other text goes to ICU.
void appendLowercased(std::string& buffer, std::string_view text) {
    const std::size_t start = buffer.size();
    buffer.append(text);
    if (lowercaseAscii(buffer.data() + start, text.size())) {
        return;
    }
    buffer.resize(start);
    buffer += lowercased(text);
    std::replace(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end(), '\0', ' ');
}

// Finds the query in the buffer: candidates are the places where both its
// first and its last byte stand (sixteen places at a time where the processor
// compares bytes in parallel), the bytes between are compared only there.
class Finder {
  public:
    explicit Finder(std::string_view query) : query_(query), first_(query.front()), last_(query.back()) {}

    // Where the first match at or after `from` starts, or the text's size when there is none.
    std::size_t next(std::string_view text, std::size_t from) const {
        const std::size_t length = query_.size();
        if (text.size() < length) {
            return text.size();
        }
        const std::size_t lastStart = text.size() - length;  // the last place a match may start
        const char* data = text.data();
        std::size_t at = from;
#if defined(__SSE2__)
        const __m128i first = _mm_set1_epi8(first_);
        const __m128i last = _mm_set1_epi8(last_);
        while (at + 16 <= lastStart + 1) {
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + length - 1));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
            while (mask != 0) {
                const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(mask));
                if (matchesInside(data + candidate)) {
                    return candidate;
                }
                mask &= mask - 1;
            }
            at += 16;
        }
#endif
        for (; at <= lastStart; ++at) {
            if (data[at] == first_ && data[at + length - 1] == last_ && matchesInside(data + at)) {
                return at;
            }
        }
        return text.size();
    }

  private:
    bool matchesInside(const char* candidate) const {
        return query_.size() <= 2 || std::memcmp(candidate + 1, query_.data() + 1, query_.size() - 2) == 0;
    }

    std::string_view query_;
    char first_;
    char last_;
};

}  // namespace

void SearchIndex::addEntry(Entry entry) {
    entries_.push_back(entry);
}

void SearchIndex::addText(std::string_view text) {
    textEntry_.push_back(static_cast<std::uint32_t>(entries_.size() - 1));
    appendLowercased(buffer_, text);
    buffer_.push_back('\0');
    textStarts_.push_back(static_cast<std::uint32_t>(buffer_.size()));
}

void SearchIndex::clear() {
    folderIds_ = {};
    bookmarks_ = {};
    entries_.clear();
    buffer_.clear();
    textStarts_.assign(1, 0);
    textEntry_.clear();
    entryFirstText_.assign(1, 0);
    built_ = false;
}

void SearchIndex::rebuild(const SharedList<SharedText>& folderIds, const FolderTable& folders,
                          const BookmarkSelection& bookmarks, const TextSet& hidden) {
    clear();
    folderIds_ = folderIds;
    bookmarks_ = bookmarks;
    std::size_t bytes = 0;
    bookmarks.forEach(
        [&](const JoinedBookmark& bookmark) { bytes += bookmark.name.size() + bookmark.url.size() + 2; });
    // Folder names, and a little room for lowercase letters longer than their capitals.
    buffer_.reserve(bytes + bytes / 32 + folderIds.size() * 32);
    entries_.reserve(bookmarks.size() + folderIds.size());
    textEntry_.reserve(bookmarks.size() * 2 + folderIds.size());
    textStarts_.reserve(bookmarks.size() * 2 + folderIds.size() + 1);
    entryFirstText_.reserve(bookmarks.size() + folderIds.size() + 1);
    auto endEntry = [&] { entryFirstText_.push_back(static_cast<std::uint32_t>(textEntry_.size())); };
    for (const SharedText& id : folderIds) {
        const JoinedFolder* folder = folders.find(id);
        if (folder == nullptr || (!hidden.empty() && hidden.contains(folder->id))) {
            continue;
        }
        addEntry(Entry{&id, nullptr});
        addText(folder->name);
        endEntry();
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
        addEntry(Entry{nullptr, &bookmark});
        addText(bookmark.name);
        addText(bookmark.url);
        endEntry();
    });
    built_ = true;
}

bool SearchIndex::matchIsWholeClusters(std::size_t text, std::size_t at, std::size_t length) const {
    const std::size_t end = at + length;
    // A text starts after a NUL and ends with one: both bytes around the match exist.
    const char before = at > 0 ? buffer_[at - 1] : '\0';
    const char after = buffer_[end];
    // Between two ASCII bytes only CR LF is inside a cluster; ICU is asked
    // only next to other bytes.
    const bool startAscii = isAsciiByte(before) && isAsciiByte(buffer_[at]);
    const bool endAscii = isAsciiByte(buffer_[end - 1]) && isAsciiByte(after);
    if (startAscii && endAscii) {
        return !(before == '\r' && buffer_[at] == '\n') && !(buffer_[end - 1] == '\r' && after == '\n');
    }
    const std::size_t textStart = textStarts_[text];
    const std::string_view body(buffer_.data() + textStart, textStarts_[text + 1] - 1 - textStart);
    return isGraphemeBoundary(body, at - textStart) && isGraphemeBoundary(body, end - textStart);
}

void SearchIndex::search(std::string_view query, const FolderTable& folders,
                         std::vector<RowItem>& rows) const {
    if (query.empty() || query.find('\0') != std::string_view::npos) {
        return;
    }
    const Finder finder(query);
    const std::string_view all(buffer_);
    std::size_t from = 0;
    std::size_t text = 0;
    while (from < all.size()) {
        const std::size_t at = finder.next(all, from);
        if (at == all.size()) {
            break;
        }
        // Matches come in buffer order: the text holding one is further on.
        // A near one is found by stepping, a far one by halving.
        std::size_t steps = 0;
        while (textStarts_[text + 1] <= at && ++steps < 8) {
            ++text;
        }
        if (textStarts_[text + 1] <= at) {
            text = static_cast<std::size_t>(
                std::upper_bound(textStarts_.begin() + static_cast<std::ptrdiff_t>(text), textStarts_.end(),
                                 static_cast<std::uint32_t>(at)) -
                textStarts_.begin() - 1);
        }
        if (!matchIsWholeClusters(text, at, query.size())) {
            from = at + 1;
            continue;
        }
        const std::uint32_t entry = textEntry_[text];
        const Entry& found = entries_[entry];
        if (found.bookmark != nullptr) {
            rows.push_back(RowItem::bookmark(*found.bookmark));
        } else if (const JoinedFolder* folder = folders.find(*found.folderId)) {
            rows.push_back(RowItem::folder(*folder));
        }
        // One match per entry is enough: go on after the entry's last text.
        text = entryFirstText_[entry + 1];
        from = textStarts_[text];
    }
}

void SearchIndex::countHeldBytes(HeldBytes& into) const {
    into.vector(entries_);
    into.string(buffer_);
    into.vector(textStarts_);
    into.vector(textEntry_);
    into.vector(entryFirstText_);
}

}  // namespace quorvane
