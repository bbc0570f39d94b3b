#pragma once

#include <QIcon>

namespace quorvane {

// The tray icon: a monochrome bookmark ribbon, marked as a mask so that hosts
// which tint icons to their panel's colours may do so.
QIcon menuBarIcon();

}  // namespace quorvane
