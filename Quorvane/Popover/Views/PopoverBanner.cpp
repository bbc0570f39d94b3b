/*
 * Lays out and paints a banner from fixed metrics. bannerRect() insets the widget by the outer
 * margins, and an inner rect insets that by the padding; textRect(), layOut() and paintEvent() all
 * derive from these two. layOut() moves the close button and recomputes the elided text, and
 * setText, resizes and font changes all call it. A left press and release both inside the rounded
 * rectangle make a tap.
 */
#include "Popover/Views/PopoverBanner.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {
namespace {

// Relies on the button's parent being the banner, as the PopoverBanner constructor creates it.
PopoverBanner* bannerOf(const QWidget* button) {
    return static_cast<PopoverBanner*>(button->parentWidget());
}

}  // namespace

BannerCloseButton::BannerCloseButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
}

QSize BannerCloseButton::sizeHint() const {
    return {PopoverBanner::kCloseSize, PopoverBanner::kCloseSize};
}

void BannerCloseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF mark(QPointF(0, 0), QSizeF(PopoverBanner::kCloseMarkSize, PopoverBanner::kCloseMarkSize));
    // The 11-point mark is centred in the 20-point square and uses the banner's current symbol
    // colour.
    paintSymbol(painter, mark.translated(QRectF(rect()).center() - mark.center()), "xmark",
                bannerOf(this)->colors().symbol);
}

PopoverBanner::PopoverBanner(BannerStyle style, QWidget* parent)
    : QWidget(parent),
      style_(std::move(style)),
      theme_(PopoverTheme::of(*this)),
      close_(new BannerCloseButton(this)) {
    setFont(PopoverTheme::font(kTextSize));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(sizeHint().height());
    close_->setToolTip(style_.closeToolTip);
    close_->setAccessibleName(tr("Dismiss"));
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] { dismiss(); });
}

QSize PopoverBanner::sizeHint() const {
    // Width is the fixed parts, 12*2 + 12*2 + 16 + 20 + 8*3 + 8 = 116, plus the text's advance.
    // Height is 8*2 + 8*2 plus the tallest of 20, 16 and the font's line, so it is at least 52.
    const int content = std::max({kCloseSize, kSymbolSize, QFontMetrics(font()).height()});
    return {kOuterHorizontal * 2 + kPaddingHorizontal * 2 + kSymbolSize + kCloseSize + kSpacing * 3 +
                kMinimumGap + QFontMetrics(font()).horizontalAdvance(text_),
            kOuterVertical * 2 + kPaddingVertical * 2 + content};
}

QSize PopoverBanner::minimumSizeHint() const {
    const QSize hint = sizeHint();
    // The same 116 fixed pixels without the text, so the banner can shrink until the text is
    // elided away.
    return {
        kOuterHorizontal * 2 + kPaddingHorizontal * 2 + kSymbolSize + kCloseSize + kSpacing * 3 + kMinimumGap,
        hint.height()};
}

QRect PopoverBanner::bannerRect() const {
    return rect().adjusted(kOuterHorizontal, kOuterVertical, -kOuterHorizontal, -kOuterVertical);
}

// For a banner 300 wide, the inner rect spans x 24..275, and the text runs from 24+16+8 = 48 to
// 275-20-16-8 = 231. The max keeps the rect from inverting when the banner is narrower.
QRect PopoverBanner::textRect() const {
    const QRect inner =
        bannerRect().adjusted(kPaddingHorizontal, kPaddingVertical, -kPaddingHorizontal, -kPaddingVertical);
    // symbol, gap, text, gap, spacer of at least 8, gap, close mark
    const int left = inner.left() + kSymbolSize + kSpacing;
    const int right = inner.right() - kCloseSize - kSpacing * 2 - kMinimumGap;
    return QRect(QPoint(left, inner.top()), QPoint(std::max(left, right), inner.bottom()));
}

void PopoverBanner::setText(const QString& text) {
    // An unchanged text skips the relayout.
    if (text == text_) {
        return;
    }
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    layOut();
}

void PopoverBanner::layOut() {
    const QRect inner =
        bannerRect().adjusted(kPaddingHorizontal, kPaddingVertical, -kPaddingHorizontal, -kPaddingVertical);
    // QRect::right() is the last pixel, one short of the edge, hence the +1. With the inner right
    // at 275 the button goes to x 256, and its 20 pixels end at 275.
    close_->move(inner.right() + 1 - kCloseSize, inner.center().y() + 1 - kCloseSize / 2);
    displayed_ = QFontMetrics(font()).elidedText(text_, Qt::ElideRight, textRect().width());
    update();
}

void PopoverBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const BannerColors& colours = colors();
    // The border is drawn on the rectangle's edge, half inside, as a stroke is.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(bannerRect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
    painter.fillPath(shape, colours.fill);
    painter.setPen(QPen(colours.border, 1));
    painter.drawPath(shape);

    const QRect inner =
        bannerRect().adjusted(kPaddingHorizontal, kPaddingVertical, -kPaddingHorizontal, -kPaddingVertical);
    const QRectF symbol(inner.left(), inner.center().y() + 0.5 - kSymbolSize / 2.0, kSymbolSize, kSymbolSize);
    paintSymbol(painter, symbol, style_.symbol, colours.symbol);

    painter.setPen(theme_.primary);
    painter.setFont(font());
    painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayed_);
}

void PopoverBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void PopoverBanner::mousePressEvent(QMouseEvent* event) {
    // Only a left press inside the rounded rectangle arms a tap. Presses in the margin are still
    // accepted, so they go no further.
    pressedInside_ = event->button() == Qt::LeftButton && bannerRect().contains(event->position().toPoint());
    event->accept();
}

void PopoverBanner::mouseReleaseEvent(QMouseEvent* event) {
    // A tap needs the release inside the rectangle as well, so dragging out cancels it. The flag
    // is cleared before tap() runs.
    const bool tapped = pressedInside_ && event->button() == Qt::LeftButton &&
                        bannerRect().contains(event->position().toPoint());
    pressedInside_ = false;
    event->accept();
    if (tapped) {
        tap();
    }
}

void PopoverBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The theme chooses the light or dark colours. The close button is repainted too, because it
    // paints with them.
    if (event->type() == QEvent::PaletteChange) {
        theme_ = PopoverTheme::of(*this);
        update();
        close_->update();
    } else if (event->type() == QEvent::FontChange) {
        layOut();
    }
}

}  // namespace quorvane
