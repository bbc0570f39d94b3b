/*
 * Computes the geometry, painting and help text for a bookmark row through three static, stateless
 * functions. layout places the gear at the frame's right edge and the row button to its left. It
 * fits the title and optional breadcrumb into the space that is left, minus room for a cloud
 * badge. paint draws into those rectangles with the theme, favicon and symbol painter carried by
 * RowPaintState, and tooltip maps a hit area to help text.
 */
#include "Popover/Views/BookmarkRowView.hpp"

#include <QCoreApplication>
#include <QPainterPath>
#include <QTextDocument>

namespace quorvane {

using namespace RowMetrics;
using namespace RowPainting;

RowLayout BookmarkRowView::layout(const QRectF& row, const ListRowSnapshot& bookmark, const RowFonts& fonts) {
    RowLayout result = layoutFrame(row);
    result.gear = control(result, result.frame.right());
    const qreal textLeft = layoutRowButton(result, result.gear.left() - kSpacing);
    // The badge needs a 4-px gap plus its kImageSize square after the title, so that width comes
    // off the text's room; a bookmark that is not from a cloud device gives none up.
    const qreal badgeRoom = bookmark.fromCloudDevice ? 4 + kImageSize : 0;
    layoutText(result, fonts, text(bookmark.title),
               bookmark.breadcrumb ? std::optional(text(*bookmark.breadcrumb)) : std::nullopt, textLeft,
               result.rowButton.right() - textLeft - badgeRoom);
    if (bookmark.fromCloudDevice) {
        // The badge sits 4 px to the right of wherever the laid-out title ends, centred on the
        // title's vertical middle; it stays an empty rectangle otherwise, which paint tests.
        result.badge = QRectF(result.title.right() + 4, result.title.center().y() - kImageSize / 2,
                              kImageSize, kImageSize);
    }
    // The favicon answers as the row button: it has no help text of its own.
    result.icon = QRectF();
    return result;
}

void BookmarkRowView::paint(QPainter& painter, const RowLayout& layout, const RowPaintState& state) {
    const PopoverTheme& theme = *state.theme;
    paintTint(painter, layout, state);

    // The favicon square comes from the frame's left edge, not from layout.icon, which layout
    // clears.
    const QRectF favicon(layout.frame.left(), layout.frame.center().y() - kIconSize / 2, kIconSize,
                         kIconSize);
    if (!state.favicon.isNull()) {
        // save and restore keep the antialiasing hints and the rounded clip from reaching the text
        // and symbols painted after it.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(favicon, 2, 2);
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.drawImage(favicon, state.favicon);
        painter.restore();
    } else {
        (*state.symbols)(painter, centred(favicon, kIconSize * 0.9), "globe", theme.secondary);
    }

    paintText(painter, layout, state);
    if (!layout.badge.isEmpty()) {
        (*state.symbols)(painter, layout.badge, "CloudBadgeIcon", theme.secondary);
    }

    (*state.symbols)(painter, centred(layout.gear, kGearSymbolSize), "gearshape", theme.secondary);
    // Only the gear gets a keyboard focus ring here; the row's own highlight comes from paintTint.
    if (state.gearFocused) {
        paintRing(painter, layout.gear, theme.accent);
    }
}

QString BookmarkRowView::tooltip(const ListRowSnapshot& bookmark, RowArea area) {
    switch (area) {
        case RowArea::badge:
            if (!bookmark.iconTooltip.empty()) {
                // The badge's help text is escaped as plain text, so markup in it shows literally;
                // every other area, the row button included, gives no text.
                return Qt::convertFromPlainText(text(bookmark.iconTooltip));
            }
            return {};
        case RowArea::gear:
            return QCoreApplication::translate("BookmarkRowView", "Show in Quorvane");
        default:
            return {};
    }
}

}  // namespace quorvane
