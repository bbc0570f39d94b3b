#include "Popover/Views/MenuBarIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quorvane {
namespace {

QPixmap ribbon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    // A bookmark ribbon with a notch at its foot, inside a 2-unit margin.
    QPainterPath path;
    path.moveTo(4 * unit, 2 * unit);
    path.lineTo(12 * unit, 2 * unit);
    path.lineTo(12 * unit, 14 * unit);
    path.lineTo(8 * unit, 10.5 * unit);
    path.lineTo(4 * unit, 14 * unit);
    path.closeSubpath();
    painter.fillPath(path, Qt::black);
    return pixmap;
}

}  // namespace

QIcon menuBarIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        icon.addPixmap(ribbon(size));
    }
    icon.setIsMask(true);
    return icon;
}

}  // namespace quorvane
