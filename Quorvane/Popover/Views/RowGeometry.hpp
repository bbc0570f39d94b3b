#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Popover/Views/PopoverTheme.hpp"

namespace quorvane {

// The parts of a list row that answer the pointer, innermost first when
// they nest (the badge and the icon lie inside the row button).
enum class RowArea : std::uint8_t { none, rowButton, icon, badge, star, count, chevron, gear };

// Draws a named symbol into a rectangle in a colour.
using SymbolPaint = std::function<void(QPainter&, const QRectF&, std::string_view, const QColor&)>;

// Where each part of a row lies, for painting and hit-testing alike. Parts a
// row does not have are empty rectangles.
struct RowLayout {
    QRectF row;    // the whole row, insets included
    QRectF tint;   // the focus background: the row inside its insets
    QRectF frame;  // the content frame: 19 px, or the title and caption lines
    QRectF rowButton;
    QRectF icon;
    QRectF title;
    QRectF breadcrumb;
    QRectF badge;
    QRectF star;
    QRectF count;
    QRectF chevron;
    QRectF gear;
    QString titleText;  // elided to fit
    QString breadcrumbText;

    // The innermost area under `point`.
    RowArea hitTest(const QPointF& point) const;
};

// The fonts a row is laid out with.
struct RowFonts {
    QFont body = PopoverTheme::font(PopoverTheme::kBodySize);
    QFont caption = PopoverTheme::font(PopoverTheme::kCaptionSize);
    QFontMetricsF bodyMetrics{body};
    QFontMetricsF captionMetrics{caption};
};

// What a row looks like beyond its snapshot: focus, hover and the favicon.
struct RowPaintState {
    const PopoverTheme* theme = nullptr;
    const RowFonts* fonts = nullptr;
    const SymbolPaint* symbols = nullptr;
    bool rowFocused = false;
    bool starFocused = false;
    bool gearFocused = false;
    // The pointer is over the folder row's item count.
    bool countHovered = false;
    // The bookmark's favicon, already at the device's pixel size; null for the globe.
    QImage favicon;
};

// Geometry shared by both kinds of row.
namespace RowMetrics {
// A row of one line; a row with a caption line is taller (RowPainting::rowHeight).
inline constexpr int kHeight = 31;
inline constexpr qreal kInsetVertical = 4;
inline constexpr qreal kInsetHorizontal = 7;
inline constexpr qreal kPadding = 2;
inline constexpr qreal kFrameHeight = 19;
inline constexpr qreal kSpacing = 8;
inline constexpr qreal kIconSize = 16;
inline constexpr qreal kControlSize = 18;
inline constexpr qreal kImageSize = 14;
inline constexpr qreal kGearSymbolSize = 12;
inline constexpr qreal kChevronSymbolSize = 11;
inline constexpr qreal kRingRadius = 4;
inline constexpr qreal kRingWidth = 2;
inline constexpr qreal kTintOpacity = 0.15;
inline constexpr qreal kUnstarredOpacity = 0.5;
}  // namespace RowMetrics

// Helpers of both row kinds.
namespace RowPainting {
// The height of a row: one line, or a title with a caption line under it. The
// content frame grows to hold both lines, so that they lie inside the tint.
int rowHeight(const RowFonts& fonts, bool captioned);
// The row split into its tint and its content frame.
RowLayout layoutFrame(const QRectF& row);
// A control's 18-px square whose right edge is at `right`, centred on the frame.
QRectF control(const RowLayout& layout, qreal right);
// The row button from the row's left edge to `right` (insets included, so the
// whole row answers) and its 16-px icon; returns where the title starts.
qreal layoutRowButton(RowLayout& layout, qreal right);
// A square of `size` centred in `box`.
QRectF centred(const QRectF& box, qreal size);
// The title (and breadcrumb under it) centred on the frame, starting at `left`
// and at most `maxWidth` wide.
void layoutText(RowLayout& layout, const RowFonts& fonts, const QString& title,
                const std::optional<QString>& breadcrumb, qreal left, qreal maxWidth);
void paintTint(QPainter& painter, const RowLayout& layout, const RowPaintState& state);
// The accent border of a focused control: 2 px inside a rounded rectangle.
void paintRing(QPainter& painter, const QRectF& rect, const QColor& accent);
void paintText(QPainter& painter, const RowLayout& layout, const RowPaintState& state);
QString text(std::string_view utf8);
}  // namespace RowPainting

}  // namespace quorvane
