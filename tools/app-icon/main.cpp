// app-icon FILE: draws the application's logo into FILE, a 256 px PNG, with
// the painter that draws it in the popover and the tray. The build puts it in
// the bundle's Resources, where the desktop entries name it.

#include <QImage>
#include <QPainter>

#include <cstdio>

#include "Popover/Views/SymbolPainter.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: app-icon FILE\n");
        return 2;
    }
    // The largest size icon themes keep for applications; the desktop scales
    // it down for its menus and lists.
    constexpr int kSide = 256;
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        quorvane::paintSymbol(painter, QRectF(0, 0, kSide, kSide), "LogoIcon", QColor());
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "app-icon: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
