#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A URI reference as RFC 3986 defines it: an absolute URL ("https://a/b") or
// a relative one ("foo/bar", "//host/x", "?q"); characters beyond ASCII are
// taken as they are (internationalised hosts and paths). The scheme and host are kept
// as written (no case folding: a title or keyword shows what the user
// stored); the path is percent-decoded.
struct URLReference {
    std::optional<std::string> scheme;
    // Present when the reference has an authority ("//..."); may be empty.
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Nothing when `text` is not a URI reference: a space, a stray "%", a
// character outside the RFC's set, a malformed host or port.
std::optional<URLReference> parseURLReference(std::string_view text);

}  // namespace quorvane
