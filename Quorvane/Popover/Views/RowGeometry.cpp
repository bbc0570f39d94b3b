/*
 * Lays out and paints the parts that both kinds of list row share. layoutFrame cuts a row into its
 * tint and its content frame. layoutRowButton, control and centred then place the
 * pointer-sensitive parts against that frame, and layoutText places the elided title and caption.
 * The filled RowLayout serves hitTest and the paint helpers alike. The paint helpers read fonts
 * and colours through RowPaintState pointers, which must be set.
 */
#include "Popover/Views/RowGeometry.hpp"

#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvane {

// The first listed rectangle that holds the point wins, so the order of the table decides which
// nested part answers.
RowArea RowLayout::hitTest(const QPointF& point) const {
    // Innermost first: the badge and the icon lie inside the row button.
    const std::pair<const QRectF*, RowArea> areas[] = {
        {&badge, RowArea::badge},         {&icon, RowArea::icon},       {&star, RowArea::star},
        {&count, RowArea::count},         {&chevron, RowArea::chevron}, {&gear, RowArea::gear},
        {&rowButton, RowArea::rowButton},
    };
    for (const auto& [rect, area] : areas) {
        // Parts a row lacks are empty rectangles, and they are skipped so that they never match.
        if (!rect->isEmpty() && rect->contains(point)) {
            return area;
        }
    }
    return RowArea::none;
}

namespace RowPainting {

using namespace RowMetrics;

namespace {

// The title line, and the caption line 2 px under it.
qreal textHeight(const RowFonts& fonts, bool captioned) {
    const qreal title = fonts.bodyMetrics.height();
    return captioned ? title + 2 + fonts.captionMetrics.height() : title;
}

}  // namespace

// A one-line row is a fixed 31 px: the 19-px frame, plus 2 px of padding and 4 px of inset above
// and below. A captioned row's frame is the taller of 19 and its two text lines. For example,
// lines of 16 and 13 px give a 31-px frame and a 43-px row.
int rowHeight(const RowFonts& fonts, bool captioned) {
    if (!captioned) {
        return kHeight;
    }
    const qreal frame = std::max(kFrameHeight, std::ceil(textHeight(fonts, true)));
    return static_cast<int>(frame + 2 * kPadding + 2 * kInsetVertical);
}

// The tint is inset 7 px at the sides and 4 px at top and bottom, and the frame loses 2 px more at
// top and bottom. A 31-px row at y 0 gets a tint from 4 to 27 and a 19-px frame from 6 to 25.
RowLayout layoutFrame(const QRectF& row) {
    RowLayout layout;
    layout.row = row;
    layout.tint = row.adjusted(kInsetHorizontal, kInsetVertical, -kInsetHorizontal, -kInsetVertical);
    layout.frame = layout.tint.adjusted(0, kPadding, 0, -kPadding);
    return layout;
}

QRectF control(const RowLayout& layout, qreal right) {
    return QRectF(right - kControlSize, layout.frame.center().y() - kControlSize / 2, kControlSize,
                  kControlSize);
}

// The button spans the row's full height from its left edge, so the insets also answer the
// pointer. The icon starts at the frame's left, 7 px in. With a row at x 0 the icon covers 7 to
// 23, and the title starts at 31.
qreal layoutRowButton(RowLayout& layout, qreal right) {
    const QRectF& row = layout.row;
    layout.rowButton = QRectF(row.left(), row.top(), right - row.left(), row.height());
    layout.icon =
        QRectF(layout.frame.left(), layout.frame.center().y() - kIconSize / 2, kIconSize, kIconSize);
    return layout.icon.right() + kSpacing;
}

QRectF centred(const QRectF& box, qreal size) {
    return QRectF(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
}

// Needs layoutRowButton to have run first, because the caption is elided to the row button's right
// edge rather than to `maxWidth`.
void layoutText(RowLayout& layout, const RowFonts& fonts, const QString& title,
                const std::optional<QString>& breadcrumb, qreal left, qreal maxWidth) {
    const qreal titleHeight = fonts.bodyMetrics.height();
    const qreal crumbHeight = fonts.captionMetrics.height();
    // The block of one or two lines is centred on the frame, so the title moves up when a caption
    // is present.
    const qreal top = layout.frame.center().y() - textHeight(fonts, breadcrumb.has_value()) / 2;
    // A negative room is clamped to 0, so the title elides to nothing rather than taking a
    // negative width.
    const qreal width = std::max<qreal>(0, maxWidth);
    layout.titleText = fonts.bodyMetrics.elidedText(title, Qt::ElideRight, width);
    layout.title = QRectF(left, top, std::min(width, fonts.bodyMetrics.horizontalAdvance(layout.titleText)),
                          titleHeight);
    // Without a breadcrumb, the breadcrumb rectangle stays empty, and paintText uses that
    // emptiness to skip the caption line.
    if (breadcrumb) {
        layout.breadcrumbText = fonts.captionMetrics.elidedText(
            *breadcrumb, Qt::ElideRight, std::max<qreal>(0, layout.rowButton.right() - left));
        layout.breadcrumb =
            QRectF(left, top + titleHeight + 2, fonts.captionMetrics.horizontalAdvance(layout.breadcrumbText),
                   crumbHeight);
    }
}

// The row is tinted only while it has the focus, with the accent at 15% opacity.
void paintTint(QPainter& painter, const RowLayout& layout, const RowPaintState& state) {
    if (state.rowFocused) {
        painter.fillRect(layout.tint, PopoverTheme::withOpacity(state.theme->accent, kTintOpacity));
    }
}

void paintRing(QPainter& painter, const QRectF& rect, const QColor& accent) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(accent, kRingWidth));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so insetting by half the pen width keeps the whole 2-px stroke
    // inside `rect`. The radius shrinks by the same amount so the curve stays concentric.
    const qreal half = kRingWidth / 2;
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), kRingRadius - half, kRingRadius - half);
    // The restore keeps the antialiasing, pen and brush from reaching the caller's later painting.
    painter.restore();
}

void paintText(QPainter& painter, const RowLayout& layout, const RowPaintState& state) {
    painter.setFont(state.fonts->body);
    painter.setPen(state.theme->primary);
    // No clip: a glyph may reach a little beyond its line.
    const QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    QTextOption plain(option);
    plain.setWrapMode(QTextOption::NoWrap);
    painter.drawText(layout.title.adjusted(0, 0, 1, 0), layout.titleText, plain);
    if (!layout.breadcrumb.isEmpty()) {
        painter.setFont(state.fonts->caption);
        painter.setPen(state.theme->secondary);
        painter.drawText(layout.breadcrumb.adjusted(0, 0, 1, 0), layout.breadcrumbText, plain);
    }
}

// The explicit length means the view need not end in a null character.
QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace RowPainting
}  // namespace quorvane
