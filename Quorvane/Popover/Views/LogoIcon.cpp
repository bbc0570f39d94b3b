#include "Popover/Views/LogoIcon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {
namespace {

// Paints the logo at whatever size and pixel ratio is asked for, so no host
// ever scales a pixmap drawn for another size.
class LogoIconEngine final : public QIconEngine {
  public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        paintSymbol(*painter, rect, "LogoIcon", QColor());
    }

    // `size` in device pixels: QIcon asks for the size times the pixel
    // ratio and marks the result with the ratio itself.
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        // The logo is square: drawn on the largest square of `size`.
        const int side = std::min(size.width(), size.height());
        return symbolPixmap("LogoIcon", QSize(side, side), QColor());
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int side : kIconSizes) {
            sizes.append(QSize(side, side));
        }
        return sizes;
    }

    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("QuorvaneLogo"); }
    QIconEngine* clone() const override { return new LogoIconEngine; }
};

}  // namespace

QIcon logoIcon() {
    return QIcon(new LogoIconEngine);
}

}  // namespace quorvane
