#include "Popover/Views/MenuBarIcon.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace quorvane {
namespace {

QPixmap ribbon(int size, const QColor& colour) {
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
    painter.fillPath(path, colour);
    return pixmap;
}

}  // namespace

QIcon menuBarIcon() {
    // Hosts that tint mask icons ignore the colour; the others (an XEmbed
    // tray) show it as drawn, so it follows the desktop's text colour, which
    // its panels are made to carry.
    const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        icon.addPixmap(ribbon(size, colour));
    }
    icon.setIsMask(true);
    return icon;
}

}  // namespace quorvane
