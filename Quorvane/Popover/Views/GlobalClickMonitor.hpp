#pragma once

#include <QPoint>

#include <functional>
#include <memory>

namespace quorvane {

// Mouse presses anywhere on the screen, including those that other
// applications' windows receive, while the popover is shown.
class GlobalClickMonitor {
  public:
    virtual ~GlobalClickMonitor() = default;

    // Reports each press of the left, middle or right button with the pointer's
    // place on the screen, until `stop`. Starting a started monitor replaces its
    // handler.
    virtual void start(std::function<void(QPoint)> onPress) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// XInput2 raw button presses selected on the root window over Qt's own xcb
// connection, read in a native event filter. Elsewhere (Wayland, offscreen)
// it never reports: there a click outside deactivates the application instead.
std::unique_ptr<GlobalClickMonitor> makeSystemClickMonitor();

}  // namespace quorvane
