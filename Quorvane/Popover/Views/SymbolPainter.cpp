#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {

bool hasSymbol(std::string_view) {
    return false;
}

void paintSymbol(QPainter&, const QRectF&, std::string_view, const QColor&) {}

QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& color, qreal devicePixelRatio) {
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(QPointF(0, 0), QSizeF(size)), name, color);
    return pixmap;
}

}  // namespace quorvane
