/*
 * A widget of fixed square size that paints its named symbol over its whole rect in color_, and
 * repaints only when setColor gets a colour different from the current one.
 */
#include "Popover/Views/SymbolView.hpp"

#include <QPainter>

#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {

SymbolView::SymbolView(std::string name, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)) {
    setFixedSize(size, size);
}

void SymbolView::setColor(const QColor& color) {
    if (color != color_) {
        color_ = color;
        update();
    }
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSymbol(painter, rect(), name_, color_);
}

}  // namespace quorvane
