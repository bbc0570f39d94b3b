#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// One release offered by the update feed.
struct UpdateItem {
    std::string version;         // dotted build number, compared with CFBundleVersion
    std::string displayVersion;  // what the user is shown
    std::string url;             // https address of the tar.gz archive
    std::uint64_t length = 0;    // the archive's size in bytes (an upper bound)
    std::string ed25519;         // base64 signature over the archive's bytes
    std::string notes;           // release notes, plain text
};

// Limits that hold whatever the feed says.
inline constexpr std::uint64_t kMaxFeedBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 256ull << 20;

// The feed is a JSON object {"items": [{version, displayVersion, url, length,
// ed25519, notes}, ...]}. Returns the newest item whose version is above
// `currentVersion`, or nothing when no such item exists. Items that are
// malformed, not https, or larger than the archive limit are skipped; a feed
// that is not such an object gives nothing and sets `error`.
std::optional<UpdateItem> newestUpdate(std::string_view feed, std::string_view currentVersion,
                                       std::string* error = nullptr);

}  // namespace quorvane
