#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QSize>

#include <string_view>

namespace quorvane {

// Draws the popover's symbols ("magnifyingglass", "xmark", "gearshape", ...)
// and its image assets ("LogoIcon", "FolderIcon", "StarIcon", ...) as vectors,
// so they are sharp at any scale. A template symbol is filled with `color`.
// Unknown names draw nothing.
bool hasSymbol(std::string_view name);
void paintSymbol(QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color);
// The symbol rendered at `size` device-independent pixels for `devicePixelRatio`.
QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace quorvane
