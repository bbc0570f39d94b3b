/*
 * Builds the desktop search items for bookmarks and folders: which records get an item, each
 * item's title, description and keywords, and a digest of what an item stores. A bookmark's
 * keywords come from the words of its name, then the host labels and path pieces of its URL, then
 * its tags, each kept once at its first place. Names go through wordTokens, which splits plain
 * ASCII byte by byte and any other text by grapheme cluster.
 */
#include "App/DesktopSearch/SpotlightItems.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#define XXH_STATIC_LINKING_ONLY  // a state on the stack: one item costs no allocation
#include <xxhash.h>

#include <algorithm>

#include "Platform/Text.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {

namespace {

// Only the first code point of a cluster decides, so a letter followed by combining marks stays
// whole inside its word.
bool startsWithLetterOrNumber(std::string_view cluster) {
    int32_t offset = 0;
    UChar32 codePoint = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), offset, static_cast<int32_t>(cluster.size()),
            codePoint);
    // U8_NEXT gives a negative code point for a malformed or cut-off sequence: such a cluster
    // starts no word and ends the current one.
    if (codePoint < 0) {
        return false;
    }
    // Any letter category (Lu, Ll, Lt, Lm, Lo) or number category (Nd, Nl, No) counts; marks,
    // punctuation, symbols and spaces separate words.
    return (U_MASK(u_charType(codePoint)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Cuts at any one separator byte and drops empty pieces: "a..b/" gives "a" and "b". The loop runs
// once with start equal to the size, so a last piece is kept; empty text gives nothing.
std::vector<std::string> split(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

bool isAsciiLetterOrDigit(char c) {
    // Setting bit 0x20 folds an ASCII capital to its lower case ('A' 0x41 to 'a' 0x61), so one
    // range covers both cases; digits are tested on the byte itself.
    const char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
}

// A host of the reference, when it has one that is not empty.
std::optional<std::string> hostOf(const std::optional<URLReference>& reference) {
    if (reference && reference->host && !reference->host->empty()) {
        return reference->host;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> wordTokens(std::string_view text) {
    std::vector<std::string> words;
    // Plain ASCII (no CR LF pair) is one character per byte, a letter or a
    // number exactly when it is alphanumeric: most names are, and a hundred
    // thousand of them are split on every run.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) {
        std::size_t start = 0;
        // The index runs one past the end so that the last word is flushed: "foo-bar2" gives "foo"
        // and "bar2".
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || !isAsciiLetterOrDigit(text[i])) {
                if (i > start) {
                    words.emplace_back(text.substr(start, i - start));
                }
                start = i + 1;
            }
        }
        return words;
    }
    std::string word;
    forEachGraphemeCluster(text, [&](std::string_view cluster) {
        if (startsWithLetterOrNumber(cluster)) {
            word += cluster;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    });
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> pathTokens(std::string_view text) {
    return split(text, "/-_.");
}

URLKeywords urlKeywords(std::string_view url) {
    return urlKeywords(parseURLReference(url));
}

URLKeywords urlKeywords(const std::optional<URLReference>& reference) {
    URLKeywords result;
    result.host = hostOf(reference);
    // Without a host the path is not read either, so a URL without one adds no keywords.
    if (!result.host) {
        return result;
    }
    for (std::string& label : split(*result.host, ".")) {
        if (label != "www" && graphemeCount(label) > 1) {
            result.keywords.push_back(std::move(label));
        }
    }
    for (std::string& piece : pathTokens(reference->path)) {
        if (graphemeCount(piece) > 1) {
            result.keywords.push_back(std::move(piece));
        }
    }
    return result;
}

bool isIndexedBookmark(const JoinedBookmark& bookmark) {
    return bookmark.status.view() != "trashed" && !(bookmark.name.empty() && bookmark.url.empty());
}

bool isIndexedFolder(const JoinedFolder& folder) {
    return folder.id.view() != "default" && folder.id.view() != "trash" &&
           (!folder.name.empty() || folder.itemCount != 0);
}

SearchableItem bookmarkItem(const JoinedBookmark& bookmark) {
    SearchableItem item;
    item.uniqueIdentifier = kBookmarkIdentifierPrefix + std::string(bookmark.id.view());
    item.domainIdentifier = kBookmarkDomain;
    item.contentType = kURLContentType;
    std::string_view url = bookmark.url.view();
    const auto reference = parseURLReference(url);
    URLKeywords fromURL = urlKeywords(reference);
    if (!bookmark.name.empty()) {
        item.title = std::string(bookmark.name.view());
    } else {
        // Without a name, the title is the URL's host, else the URL text as it stands.
        item.title = fromURL.host.value_or(std::string(url));
    }
    // The content URL is stored only when the URL parses.
    if (reference) {
        item.contentURL = std::string(url);
    }
    item.contentDescription = fromURL.host;

    // A bookmark has a dozen keywords or so: a look through them beats a hash set.
    auto add = [&](std::string keyword) {
        // A keyword seen earlier keeps its first place: a name word that is also a tag appears
        // once, among the name words.
        if (std::find(item.keywords.begin(), item.keywords.end(), keyword) == item.keywords.end()) {
            item.keywords.push_back(std::move(keyword));
        }
    };
    for (std::string& word : wordTokens(bookmark.name.view())) {
        add(std::move(word));
    }
    for (std::string& keyword : fromURL.keywords) {
        add(std::move(keyword));
    }
    for (const SharedText& tag : bookmark.tags) {
        add(std::string(tag.view()));
    }
    return item;
}

std::uint64_t itemDigest(const SearchableItem& item) {
    XXH64_state_t state;
    // The seed and the order of the fields fix every digest; changing either makes every stored
    // item look changed on the next run.
    XXH64_reset(&state, 0);
    auto add = [&state](std::string_view text, bool present = true) {
        // A present field hashes its length plus one and an absent one hashes 0, so an absent URL
        // (0) never equals an empty one (1).
        const std::uint64_t size = present ? text.size() + 1 : 0;
        XXH64_update(&state, &size, sizeof size);
        XXH64_update(&state, text.data(), text.size());
    };
    add(item.domainIdentifier);
    add(item.contentType);
    add(item.title);
    add(item.contentURL.value_or(""), item.contentURL.has_value());
    add(item.contentDescription.value_or(""), item.contentDescription.has_value());
    // The count goes in before the keywords, so lists of different lengths never feed the same
    // bytes.
    const std::uint64_t keywords = item.keywords.size();
    XXH64_update(&state, &keywords, sizeof keywords);
    for (const std::string& keyword : item.keywords) {
        add(keyword);
    }
    return XXH64_digest(&state);
}

SearchableItem folderItem(const JoinedFolder& folder) {
    SearchableItem item;
    item.uniqueIdentifier = kFolderIdentifierPrefix + std::string(folder.id.view());
    item.domainIdentifier = kFolderDomain;
    item.contentType = kFolderContentType;
    item.title = folder.name.empty() ? "(Untitled folder)" : std::string(folder.name.view());
    return item;
}

}  // namespace quorvane
