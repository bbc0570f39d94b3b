/*
 * Turns a chosen search result back into an action: a bookmark's identifier opens its URL, a
 * folder's shows the popover at that folder. The URL the activity carries is tried first, then the
 * bookmark's URL looked up by its id.
 */
#include "App/DesktopSearch/SpotlightRouting.hpp"

#include "App/DesktopSearch/SearchableIndexing.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {

namespace {

bool hasScheme(const std::string& url) {
    auto reference = parseURLReference(url);
    // A reference without a scheme, even one that parses, is refused.
    return reference && reference->scheme;
}

}  // namespace

bool routeSpotlightActivity(const UserActivity& activity, const SpotlightRoute& route) {
    const std::optional<std::string>& identifier = activity.itemIdentifier;
    if (identifier) {
        route.logger.info("spotlight activity received: type={}, identifier={}", activity.activityType,
                          privateValue(*identifier));
    } else {
        route.logger.info("spotlight activity received: type={}, identifier=nil", activity.activityType);
    }
    // Only the search-item action with an identifier is routed; any other activity is left to
    // others.
    if (activity.activityType != kSearchableItemActionType || !identifier) {
        return false;
    }
    const std::string bookmarkPrefix = kBookmarkIdentifierPrefix;
    const std::string folderPrefix = kFolderIdentifierPrefix;
    if (identifier->starts_with(bookmarkPrefix)) {
        if (activity.webpageURL && hasScheme(*activity.webpageURL)) {
            route.logger.info("spotlight routing: urlOpener used");
            route.urlOpener.open(*activity.webpageURL);
            return true;
        }
        // The id is what follows the prefix: the prefix plus "42" gives "42".
        std::string bookmarkId = identifier->substr(bookmarkPrefix.size());
        // An empty lookup counts as no URL.
        auto url = route.bookmarkURL ? route.bookmarkURL(bookmarkId) : std::nullopt;
        if (url && hasScheme(*url)) {
            route.logger.info("spotlight routing: urlOpener used (fallback VM lookup)");
            route.urlOpener.open(*url);
            return true;
        }
    } else if (identifier->starts_with(folderPrefix)) {
        std::string folderId = identifier->substr(folderPrefix.size());
        route.logger.info("spotlight routing: menuBar showPopover called for folder={}",
                          privateValue(folderId));
        if (route.showPopover) {
            route.showPopover(folderId);
        }
        // A folder result counts as handled even when there is no popover to show.
        return true;
    }
    // A bookmark with no URL carrying a scheme ends here too, as does an identifier of neither
    // prefix.
    route.logger.info("spotlight routing: returning false, unhandled");
    return false;
}

}  // namespace quorvane
