#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QSize>

#include <string_view>
#include <vector>

namespace quorvane {

// Draws the popover's symbols ("magnifyingglass", "xmark", "gearshape", ...)
// and its image assets ("LogoIcon", "FolderIcon", "StarIcon", ...) as
// vectors, so they are sharp at any scale and device pixel ratio.
// Each is drawn on a square centred in `rect`, as large as fits. Every one but
// the logo is a template: one shape filled with `color` (a translucent colour
// covers it evenly); the logo keeps its own colours and ignores `color`.
// Unknown names draw nothing. GUI thread only.
bool hasSymbol(std::string_view name);
// Every name the painter draws.
std::vector<std::string_view> symbolNames();
void paintSymbol(QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color);
// The symbol rendered at `size` device-independent pixels for `devicePixelRatio`.
QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace quorvane
