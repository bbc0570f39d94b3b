#pragma once

#include <QImage>
#include <QStyledItemDelegate>

#include <functional>
#include <string>
#include <unordered_map>

#include "Join/ImageDecoder.hpp"
#include "Popover/FocusRegion.hpp"
#include "Popover/ListRowSnapshot.hpp"
#include "Popover/Views/PopoverTheme.hpp"
#include "Popover/Views/RowGeometry.hpp"

namespace quorvane {

class FaviconStore;
class PopoverListModel;

// Lays out, paints and hit-tests the rows of the popover's list: folder rows
// and bookmark rows, with the model's focus (row tint, rings) and the
// pointer's hover (the folder count's gear) applied as they are now.
class PopoverRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    // The row under the pointer and the area there.
    struct Hover {
        int row = -1;
        RowArea area = RowArea::none;
        friend bool operator==(const Hover&, const Hover&) = default;
    };

    PopoverRowDelegate(const PopoverListModel& rows, const FocusRegion& focus, FaviconStore* favicons,
                       QObject* parent = nullptr);

    void setTheme(const PopoverTheme& theme) { theme_ = theme; }
    const PopoverTheme& theme() const { return theme_; }
    void setHover(Hover hover) { hover_ = hover; }
    // Replaces the symbol drawing (the shared vector painter by default).
    void setSymbolPaint(SymbolPaint paint) { symbols_ = std::move(paint); }

    // The height of a row of one line, or of one with a caption line.
    int rowHeight(bool captioned) const { return captioned ? captionedHeight_ : RowMetrics::kHeight; }
    RowLayout layoutRow(const QRectF& rect, int row) const;
    // The area of `row` (laid out in `rect`) under `point`.
    RowArea areaAt(const QRectF& rect, int row, const QPointF& point) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Rows painted since construction, for the tests of what a change repaints.
    int paintCount() const { return paintCount_; }

    // The edge, in pixels, at which a favicon is worth keeping: twice a row's
    // icon at the highest pixel ratio among the screens, at most `limit`.
    static int faviconPixels(int limit);

  private:
    QImage favicon(const ListRowSnapshot& bookmark, qreal devicePixelRatio) const;

    const PopoverListModel& rows_;
    const FocusRegion& focus_;
    FaviconStore* favicons_;
    PopoverTheme theme_;
    RowFonts fonts_;
    int captionedHeight_;
    SymbolPaint symbols_;
    Hover hover_;
    mutable int paintCount_ = 0;
    // Favicons scaled to the row's icon at one pixel size, by decoded image:
    // a row is painted on every hover, focus move and scroll. The entry
    // watches its source without keeping it (the store decides how long an
    // icon stays), so an address is never mistaken for a later image's.
    struct ScaledFavicon {
        std::weak_ptr<const DecodedImage> source;
        QImage image;
    };
    mutable std::unordered_map<const DecodedImage*, ScaledFavicon> scaledFavicons_;
    mutable int scaledPixels_ = 0;
};

}  // namespace quorvane
