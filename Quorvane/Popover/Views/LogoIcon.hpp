#pragma once

#include <QIcon>

namespace quorvane {

// The sizes (device-independent pixels) that tray hosts and window lists ask
// for. The icon below lists them as its available sizes, and draws itself
// afresh at any size and pixel ratio it is asked for.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// The application's logo, a blue tile with a white ribbon: the tray icon and
// the icon of the application's windows. A tray panel may be light or dark
// and we are never told which, so the icon keeps its own colours, whose blue
// stands out from white and from near-black alike, instead of following the
// palette.
QIcon logoIcon();

}  // namespace quorvane
