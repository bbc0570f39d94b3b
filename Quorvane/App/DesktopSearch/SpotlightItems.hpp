#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/DesktopSearch/SearchableIndexing.hpp"
#include "Join/JoinedBookmark.hpp"
#include "Join/JoinedFolder.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {

// The runs of user-perceived characters whose first code point is a letter
// or a number; every other character separates words.
std::vector<std::string> wordTokens(std::string_view text);

// `text` cut at each of "/", "-", "_" and ".", empty pieces dropped.
std::vector<std::string> pathTokens(std::string_view text);

// A bookmark URL's host (its item's description) and the keywords taken from
// it: host labels longer than one character other than "www", then path
// pieces longer than one character. Nothing of either when the URL does not
// parse or has no host.
struct URLKeywords {
    std::optional<std::string> host;
    std::vector<std::string> keywords;
};
URLKeywords urlKeywords(std::string_view url);
URLKeywords urlKeywords(const std::optional<URLReference>& reference);

// The search item of a bookmark and of a folder.
SearchableItem bookmarkItem(const JoinedBookmark& bookmark);
SearchableItem folderItem(const JoinedFolder& folder);

// A digest of everything an item stores but its identifier, each field
// length-prefixed so that no two different items share the input: equal
// digests mean the index already holds the item as it is.
std::uint64_t itemDigest(const SearchableItem& item);

// Whether a record is indexed at all.
bool isIndexedBookmark(const JoinedBookmark& bookmark);
bool isIndexedFolder(const JoinedFolder& folder);

}  // namespace quorvane
