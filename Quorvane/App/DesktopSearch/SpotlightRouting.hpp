#pragma once

#include <functional>
#include <optional>
#include <string>

#include "App/DesktopSearch/UserActivity.hpp"
#include "App/URLOpening.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

// What the routing of a chosen search result uses of the application.
struct SpotlightRoute {
    // The URL of the bookmark with this id in the popover's model; nothing
    // when there is no model or no such bookmark.
    std::function<std::optional<std::string>(const std::string& bookmarkId)> bookmarkURL;
    // Shows the popover at a folder; empty while there is no menu-bar controller.
    std::function<void(const std::string& folderId)> showPopover;
    URLOpening& urlOpener;
    const Logger& logger;
};

// Opens a chosen bookmark or shows the popover at a chosen folder. True when
// the activity was handled. Only URLs with a scheme are opened: a relative
// reference would reach the desktop's opener as a file name.
bool routeSpotlightActivity(const UserActivity& activity, const SpotlightRoute& route);

}  // namespace quorvane
