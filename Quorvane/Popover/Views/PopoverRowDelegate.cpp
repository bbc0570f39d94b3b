/*
 * Paints, sizes and hit-tests each row of the popover's list by laying out the model's row
 * snapshot through the folder or bookmark row view, then handing that view a paint state built
 * from the focus region and the current hover. Layout is recomputed from the rect and row on every
 * call, so painting, tooltips and area lookups always agree without any stored geometry. Bookmark
 * favicons come from the store and are scaled once per device pixel size. They are kept in a
 * bounded cache keyed by decoded image, with a weak reference that tells a reused address apart
 * from the same image.
 */
#include "Popover/Views/PopoverRowDelegate.hpp"

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "Join/FaviconStore.hpp"
#include "Platform/Text.hpp"
#include "Popover/Views/BookmarkRowView.hpp"
#include "Popover/Views/FolderRowView.hpp"
#include "Popover/Views/PopoverListModel.hpp"
#include "Popover/Views/QtImageDecoder.hpp"
#include "Popover/Views/SymbolPainter.hpp"

namespace quorvane {

// fonts_ is declared before captionedHeight_, so it is already built when the captioned height is
// computed here once. The default symbol paint forwards to the shared vector painter.
PopoverRowDelegate::PopoverRowDelegate(const PopoverListModel& rows, const FocusRegion& focus,
                                       FaviconStore* favicons, QObject* parent)
    : QStyledItemDelegate(parent),
      rows_(rows),
      focus_(focus),
      favicons_(favicons),
      captionedHeight_(RowPainting::rowHeight(fonts_, true)),
      symbols_([](QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color) {
          paintSymbol(painter, rect, name, color);
      }) {}

// Every caller in this file checks the row against rowCount first; this method does no bound check
// of its own.
RowLayout PopoverRowDelegate::layoutRow(const QRectF& rect, int row) const {
    const ListRowSnapshot& snapshot = rows_.row(row);
    return snapshot.isFolder() ? FolderRowView::layout(rect, snapshot, fonts_)
                               : BookmarkRowView::layout(rect, snapshot, fonts_);
}

RowArea PopoverRowDelegate::areaAt(const QRectF& rect, int row, const QPointF& point) const {
    // Out-of-range rows, including -1 for no row, give none before any layout is done.
    if (row < 0 || row >= rows_.rowCount()) {
        return RowArea::none;
    }
    return layoutRow(rect, row).hitTest(point);
}

namespace {
constexpr std::size_t kScaledFaviconLimit = 1024;
}  // namespace

QImage PopoverRowDelegate::favicon(const ListRowSnapshot& bookmark, qreal devicePixelRatio) const {
    if (favicons_ == nullptr) {
        return {};
    }
    const ImageHandle handle = favicons_->image(bookmark.url.view());
    const auto* decoded = dynamic_cast<const QtDecodedImage*>(handle.get());
    // A handle that is not a Qt-decoded image, or one holding an empty image, gives a null image,
    // which then becomes the bookmark row's favicon.
    if (decoded == nullptr || decoded->image().isNull()) {
        return {};
    }
    // The icon edge in device pixels, rounded: at a ratio of 2 it is twice kIconSize.
    const int pixels = qRound(RowMetrics::kIconSize * devicePixelRatio);
    // The cache holds images of one size only, so a new pixel size, such as drawing on a screen
    // with another ratio, drops every entry at once.
    if (pixels != scaledPixels_) {
        scaledFavicons_.clear();
        scaledPixels_ = pixels;
    }
    // A hit needs the weak source to still lock to this very handle. A freed image whose address a
    // new image reused fails the comparison and is scaled again.
    if (auto cached = scaledFavicons_.find(handle.get());
        cached != scaledFavicons_.end() && cached->second.source.lock() == handle) {
        return cached->second.image;
    }
    QImage scaled = decoded->image().scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(devicePixelRatio);
    // Bounded: the store replaces and evicts its images, and the list may show many hosts.
    if (scaledFavicons_.size() >= kScaledFaviconLimit) {
        // When full, entries whose source the store has released go first. If none had expired
        // (for example 1024 live entries), the whole cache is cleared.
        std::erase_if(scaledFavicons_, [](const auto& entry) { return entry.second.source.expired(); });
        if (scaledFavicons_.size() >= kScaledFaviconLimit) {
            scaledFavicons_.clear();
        }
    }
    // The handle is kept only weakly, so the cache never keeps the store's image alive.
    scaledFavicons_[handle.get()] = ScaledFavicon{handle, scaled};
    return scaled;
}

int PopoverRowDelegate::faviconPixels(int limit) {
    qreal ratio = 1;
    // The highest ratio among all screens, starting from 1, so an empty screen list or ratios
    // below 1 still give 1.
    for (const QScreen* screen : QGuiApplication::screens()) {
        ratio = std::max(ratio, screen->devicePixelRatio());
    }
    // Example: at ratio 2 the edge is ceil(4 × kIconSize), then capped at limit.
    return std::min(limit, static_cast<int>(std::ceil(2 * RowMetrics::kIconSize * ratio)));
}

void PopoverRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // Indexes the view still holds after the model shrank are skipped and not painted.
    if (!index.isValid() || index.row() >= rows_.rowCount()) {
        return;
    }
    ++paintCount_;
    const ListRowSnapshot& snapshot = rows_.row(index.row());
    const RowLayout layout = layoutRow(option.rect, index.row());

    RowPaintState state;
    state.theme = &theme_;
    state.fonts = &fonts_;
    state.symbols = &symbols_;
    const std::string_view id = snapshot.id.view();
    // Ids are one when canonically equivalent, as everywhere in the model.
    state.rowFocused = focus_.is(FocusRegion::Case::list) && textEquals(focus_.rowId(), id);
    // The star and gear rings need both the listAction case and this row's id; only one can be
    // set, because the action has a single value.
    const bool actionHere = focus_.is(FocusRegion::Case::listAction) && textEquals(focus_.rowId(), id);
    state.starFocused = actionHere && focus_.action() == ListAction::star;
    state.gearFocused = actionHere && focus_.action() == ListAction::gear;
    // The count's hover comes only from setHover; this delegate does not track the pointer itself.
    state.countHovered = hover_.row == index.row() && hover_.area == RowArea::count;

    // Saving and restoring keeps the row views' pen, brush and font changes from leaking into the
    // next row.
    painter->save();
    if (snapshot.isFolder()) {
        FolderRowView::paint(*painter, layout, snapshot, state);
    } else {
        // Only bookmark rows fetch a favicon, at the ratio of the device being painted, so the
        // cached size follows that screen.
        state.favicon = favicon(snapshot, painter->device()->devicePixelRatioF());
        BookmarkRowView::paint(*painter, layout, state);
    }
    painter->restore();
}

QSize PopoverRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    // The width follows the viewport.
    const bool captioned = index.isValid() && index.row() < rows_.rowCount() && rows_.hasCaption(index.row());
    return {1, rowHeight(captioned)};
}

bool PopoverRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Anything other than a tooltip for a live row goes to the base handling.
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip || !index.isValid() ||
        index.row() >= rows_.rowCount()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const ListRowSnapshot& snapshot = rows_.row(index.row());
    // The hit test uses the same layout as paint, so the tooltip matches the area drawn under the
    // pointer.
    const RowArea area = layoutRow(option.rect, index.row()).hitTest(event->pos());
    const QString text = snapshot.isFolder() ? FolderRowView::tooltip(snapshot, area)
                                             : BookmarkRowView::tooltip(snapshot, area);
    // An empty text hides a tip still showing from another area, yet the event is still reported
    // as handled.
    if (text.isEmpty()) {
        QToolTip::hideText();
    } else {
        // The row's visual rect bounds the tip, so Qt hides it once the pointer leaves the row.
        QToolTip::showText(event->globalPos(), text, view->viewport(), view->visualRect(index));
    }
    return true;
}

}  // namespace quorvane
