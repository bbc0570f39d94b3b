#pragma once

#include <string_view>

namespace quorvane {

// A "quorvane:" link reaches the application as a launch with the link as an
// argument (the desktop entry registers the scheme). A launch that finds the
// application already running hands the event on under this name-only
// notification, which the running application observes; the link itself is
// never read, logged or passed on.
inline constexpr const char* kURLOpenNotification = "app.quorvane.url-open";

// Whether `argument` is a syntactically valid absolute URL with the "quorvane"
// scheme (in any letter case).
bool isQuorvaneURL(std::string_view argument);

// Whether an argument after the program's own name is such a URL.
bool argumentsHoldQuorvaneURL(int argc, const char* const* argv);

}  // namespace quorvane
