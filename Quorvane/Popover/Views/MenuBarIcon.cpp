#include "Popover/Views/MenuBarIcon.hpp"

#include <QGuiApplication>
#include <QPalette>

#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {

QIcon menuBarIcon() {
    // Hosts that tint mask icons ignore the colour; the others (an XEmbed
    // tray) show it as drawn, so it follows the desktop's text colour, which
    // its panels are made to carry.
    const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        icon.addPixmap(symbolPixmap("MenuBarIcon", QSize(size, size), colour));
    }
    icon.setIsMask(true);
    return icon;
}

}  // namespace quorvane
