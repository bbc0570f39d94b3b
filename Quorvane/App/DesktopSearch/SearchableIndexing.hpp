#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char* kBookmarkDomain = "app.quorvane.bookmarks";
inline constexpr const char* kFolderDomain = "app.quorvane.folders";
inline constexpr const char* kBookmarkIdentifierPrefix = "app.quorvane.bookmark.";
inline constexpr const char* kFolderIdentifierPrefix = "app.quorvane.folder.";
inline constexpr const char* kURLContentType = "public.url";
inline constexpr const char* kFolderContentType = "public.folder";

// One entry of the desktop search index: a bookmark or a folder.
struct SearchableItem {
    std::string uniqueIdentifier;
    std::string domainIdentifier;
    std::string contentType;
    std::string title;
    std::optional<std::string> contentURL;
    std::optional<std::string> contentDescription;
    std::vector<std::string> keywords;

    bool operator==(const SearchableItem&) const = default;
};

// Why an index operation failed: the index's error domain and its code.
struct IndexError {
    std::string domain;
    long code = 0;
    bool operator==(const IndexError&) const = default;
};

// The desktop search index as the indexer uses it. Each operation completes
// exactly once, on the main queue, with nothing or the error.
class SearchableIndexing {
  public:
    using Completion = std::function<void(std::optional<IndexError>)>;
    virtual ~SearchableIndexing() = default;

    // Adds the items or replaces those with the same identifiers.
    virtual void indexSearchableItems(std::vector<SearchableItem> items, Completion completion) = 0;
    virtual void deleteSearchableItemsWithIdentifiers(std::vector<std::string> identifiers,
                                                      Completion completion) = 0;
    virtual void deleteSearchableItemsWithDomainIdentifiers(std::vector<std::string> domains,
                                                            Completion completion) = 0;
};

}  // namespace quorvane
