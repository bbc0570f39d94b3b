/*
 * Parses the update feed as JSON and picks the release to offer. Each item is validated into an
 * UpdateItem and kept only when its dotted version is above the running one and above every
 * earlier pick.
 */
#include "App/Updates/UpdateFeed.hpp"

#include "App/Updates/UpdateVersion.hpp"
#include "Platform/Json.hpp"

namespace quorvane {

namespace {

std::optional<UpdateItem> readItem(const json::value& value) {
    const json::object* object = value.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    auto version = jsonString(*object, "version");
    auto url = jsonString(*object, "url");
    auto length = jsonInt(*object, "length");
    auto signature = jsonString(*object, "ed25519");
    // An item needs a version that parses as dotted numbers, an https url, a length from 1 to
    // kMaxArchiveBytes and a signature; any gap drops only this item.
    if (!version || !parseDottedVersion(*version) || !url || !url->starts_with("https://") || !length ||
        *length <= 0 || static_cast<std::uint64_t>(*length) > kMaxArchiveBytes || !signature) {
        return std::nullopt;
    }
    UpdateItem item;
    item.version = *version;
    // The shown version falls back to the build version, and the notes fall back to empty.
    item.displayVersion = jsonString(*object, "displayVersion").value_or(*version);
    item.url = *url;
    item.length = static_cast<std::uint64_t>(*length);
    item.ed25519 = *signature;
    item.notes = jsonString(*object, "notes").value_or("");
    return item;
}

}  // namespace

std::optional<UpdateItem> newestUpdate(std::string_view feed, std::string_view currentVersion,
                                       std::string* error) {
    auto setError = [error](std::string text) {
        if (error != nullptr) {
            *error = std::move(text);
        }
    };
    if (feed.size() > kMaxFeedBytes) {
        setError("The update feed is larger than 1 MiB");
        return std::nullopt;
    }
    auto root = parseJson(feed);
    const json::array* items = root && root->is_object() ? jsonArray(root->get_object(), "items") : nullptr;
    if (items == nullptr) {
        setError("The update feed is not an object with an items array");
        return std::nullopt;
    }
    std::optional<UpdateItem> newest;
    for (const json::value& value : *items) {
        auto item = readItem(value);
        // An unparseable current version compares as 0, so nothing is offered; '1.2.0' against
        // '1.2' is equal and skipped.
        if (!item || compareDottedVersions(item->version, currentVersion).value_or(0) <= 0) {
            continue;  // malformed, or not above what runs: never a downgrade
        }
        // Only a strictly higher version replaces the pick, so of two equal versions the first in
        // the feed wins.
        if (!newest || compareDottedVersions(item->version, newest->version).value_or(0) > 0) {
            newest = std::move(item);
        }
    }
    return newest;
}

}  // namespace quorvane
