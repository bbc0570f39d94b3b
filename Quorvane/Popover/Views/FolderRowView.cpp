/*
 * Computes the geometry, painting and help text for a folder row through static, stateless
 * functions, like the bookmark row. layout chains the controls from the right edge leftwards:
 * chevron, item count, star, then the row button, whose remainder holds the title. paint draws the
 * folder icon, text, star, count or gear, and chevron, and adds focus rings from RowPaintState.
 * tooltip resolves an area to the innermost non-empty help text.
 */
#include "Popover/Views/FolderRowView.hpp"

#include <QCoreApplication>
#include <QTextDocument>

namespace quorvane {

using namespace RowMetrics;
using namespace RowPainting;

RowLayout FolderRowView::layout(const QRectF& row, const ListRowSnapshot& folder, const RowFonts& fonts) {
    RowLayout result = layoutFrame(row);
    result.chevron = control(result, result.frame.right());
    // Each control is placed kSpacing to the left of the one before it, so the order of these
    // calls fixes the right-to-left order on screen.
    result.count = control(result, result.chevron.left() - kSpacing);
    result.star = control(result, result.count.left() - kSpacing);
    const qreal textLeft = layoutRowButton(result, result.star.left() - kSpacing);
    // Folders show no second line; the title gets the whole width between textLeft and the row
    // button's right edge.
    layoutText(result, fonts, text(folder.title), std::nullopt, textLeft, result.rowButton.right() - textLeft);
    return result;
}

void FolderRowView::paint(QPainter& painter, const RowLayout& layout, const ListRowSnapshot& folder,
                          const RowPaintState& state) {
    const PopoverTheme& theme = *state.theme;
    const SymbolPaint& symbol = *state.symbols;
    paintTint(painter, layout, state);

    // The folder icon is drawn a quarter larger than its 16-px frame.
    symbol(painter, centred(layout.icon, kIconSize * 1.25),
           folder.fromCloudDevice ? "CloudFolderIcon" : "FolderIcon", theme.secondary);
    paintText(painter, layout, state);

    // A starred folder shows a filled orange star; an unstarred one shows an outline faded to
    // kUnstarredOpacity.
    symbol(painter, centred(layout.star, kImageSize), folder.starred ? "StarIcon" : "StarIconOutline",
           folder.starred ? theme.orange : PopoverTheme::withOpacity(theme.secondary, kUnstarredOpacity));
    if (state.starFocused) {
        paintRing(painter, layout.star, theme.accent);
    }

    // The count and the gear share one rectangle: the gear replaces the number while the pointer
    // is over it or while keyboard focus is on it.
    if (state.countHovered || state.gearFocused) {
        symbol(painter, centred(layout.count, kGearSymbolSize), "gearshape", theme.secondary);
    } else {
        painter.setFont(state.fonts->caption);
        painter.setPen(theme.secondary);
        // TextDontClip lets a count wider than its control, such as 1000, spill over rather than
        // be cut off.
        painter.drawText(layout.count, Qt::AlignCenter | Qt::TextDontClip, QString::number(folder.itemCount));
    }
    if (state.gearFocused) {
        // The focus ring goes around the count rectangle because that is where the gear is drawn.
        paintRing(painter, layout.count, theme.accent);
    }

    symbol(painter, centred(layout.chevron, kChevronSymbolSize), "chevron.right", theme.primary);
}

QString FolderRowView::tooltip(const ListRowSnapshot& folder, RowArea area) {
    switch (area) {
        case RowArea::icon:
            if (!folder.iconTooltip.empty()) {
                return Qt::convertFromPlainText(text(folder.iconTooltip));
            }
            // An icon with no help text of its own falls through to the row's text, which is how
            // the innermost non-empty text wins.
            [[fallthrough]];
        case RowArea::rowButton:
            if (!folder.rowTooltip.empty()) {
                return Qt::convertFromPlainText(text(folder.rowTooltip));
            }
            return {};
        case RowArea::star:
            return folder.starred ? QCoreApplication::translate("FolderRowView", "Unstar folder")
                                  : QCoreApplication::translate("FolderRowView", "Star folder");
        case RowArea::count:
            // The count area answers with the gear's action, since the gear appears there.
            return QCoreApplication::translate("FolderRowView", "Show in Quorvane");
        default:
            return {};
    }
}

}  // namespace quorvane
