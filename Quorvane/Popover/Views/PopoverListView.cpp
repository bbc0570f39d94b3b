#include "Popover/Views/PopoverListView.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include "Platform/Text.hpp"

namespace quorvane {

PopoverListView::PopoverListView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent)
    : QListView(parent),
      model_(model),
      context_(context),
      source_(model),
      rows_(source_),
      delegate_(new PopoverRowDelegate(rows_, *model.focus, &model.favicons(), this)),
      lastFocus_(*model.focus) {
    setObjectName(QStringLiteral("PopoverListView"));
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTabKeyNavigation(false);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setModel(&rows_);
    setItemDelegate(delegate_);
    delegate_->setTheme(PopoverTheme::fromPalette(palette()));
    applyScrollBarLook();

    connect(&rows_, &QAbstractItemModel::modelReset, this, [this] {
        relayout();
        clearHover();
    });
    auto rowsMoved = [this] {
        relayout();
        refreshHover();
    };
    connect(&rows_, &QAbstractItemModel::rowsInserted, this, rowsMoved);
    connect(&rows_, &QAbstractItemModel::rowsRemoved, this, rowsMoved);
    connect(&rows_, &PopoverListModel::captionsChanged, this, rowsMoved);

    context_.bindFocus(this, FocusTarget::list());
    context_.attachKeyBindings(this);

    // What the rows are made of; each assignment marks them for the next turn.
    auto rowsChanged = [this](const auto&) {
        rowsDirty_ = true;
        arm();
    };
    subscriptions_.push_back(model_.rootFolders.subscribe(rowsChanged));
    subscriptions_.push_back(model_.folderById.subscribe(rowsChanged));
    subscriptions_.push_back(model_.bookmarkById.subscribe(rowsChanged));
    subscriptions_.push_back(model_.allFolderIds.subscribe(rowsChanged));
    subscriptions_.push_back(model_.mixedChildIdsByFolder.subscribe(rowsChanged));
    subscriptions_.push_back(model_.searchText.subscribe(rowsChanged));
    subscriptions_.push_back(model_.groupingResult.subscribe(rowsChanged));
    subscriptions_.push_back(model_.cloudSourceTooltips.subscribe(rowsChanged));
    subscriptions_.push_back(model_.selectedOriginId.subscribe(rowsChanged));
    subscriptions_.push_back(model_.navigationDestinations.subscribe(rowsChanged));
    subscriptions_.push_back(model_.focus.subscribe([this](const FocusRegion&) { arm(); }));
    // Icons come after the rows that show them: those on screen are drawn again.
    subscriptions_.push_back(
        model_.faviconArrivals.subscribe([this](std::uint64_t) { viewport()->update(); }));
    evaluate();
}

PopoverListView::~PopoverListView() {
    subscriptions_.clear();
}

void PopoverListView::arm() {
    evaluation_.arm();
}

void PopoverListView::evaluate() {
    if (rowsDirty_) {
        rowsDirty_ = false;
        rows_.apply(model_.rows(), model_.listMode());
    }
    const FocusRegion& focus = *model_.focus;
    if (focus == lastFocus_) {
        return;
    }
    repaintRowsOf(lastFocus_);
    repaintRowsOf(focus);
    lastFocus_ = focus;
    if (focus.is(FocusRegion::Case::list)) {
        if (auto row = firstRowOf(focus.rowId())) {
            scrollTo(rows_.index(*row), QAbstractItemView::EnsureVisible);
        }
    }
}

std::optional<int> PopoverListView::firstRowOf(std::string_view id) const {
    const CanonicalTextMatcher matches(id);
    for (int row = 0; row < rows_.rowCount(); ++row) {
        if (matches.matches(rows_.id(row).view())) {
            return row;
        }
    }
    return std::nullopt;
}

void PopoverListView::repaintRowsOf(const FocusRegion& focus) {
    if (!focus.is(FocusRegion::Case::list) && !focus.is(FocusRegion::Case::listAction)) {
        return;
    }
    // Every row with the id tints: a bookmark may be listed twice. Rows off
    // the screen are drawn as they are when they come into view.
    const CanonicalTextMatcher matches(focus.rowId());
    const auto [first, last] = shownRows();
    for (int row = first; row <= last; ++row) {
        if (matches.matches(rows_.id(row).view())) {
            viewport()->update(visualRect(rows_.index(row)));
        }
    }
}

void PopoverListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>&) {
    // A change keeps the rows' heights: only the shown rows that changed are
    // repainted (the base class repaints the whole viewport for them).
    const auto [first, last] = shownRows();
    for (int row = std::max(topLeft.row(), first); row <= std::min(bottomRight.row(), last); ++row) {
        viewport()->update(visualRect(rows_.index(row)));
    }
}

int PopoverListView::rowTop(int row) const {
    const int extra = delegate_->rowHeight(true) - kRowHeight;
    return row * kRowHeight + rows_.captionsBefore(row) * extra;
}

int PopoverListView::rowHeight(int row) const {
    return delegate_->rowHeight(rows_.hasCaption(row));
}

int PopoverListView::rowAtContent(int y) const {
    const int count = rows_.rowCount();
    if (y < 0 || y >= rowTop(count)) {
        return -1;
    }
    // The last row that starts at or above y.
    int low = 0;
    int high = count - 1;
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (rowTop(middle) <= y) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

std::pair<int, int> PopoverListView::shownRows() const {
    const int count = rows_.rowCount();
    if (count == 0) {
        return {0, -1};
    }
    const int offset = verticalOffset();
    const int first = std::max(0, rowAtContent(offset));
    const int last = rowAtContent(offset + viewport()->height() - 1);
    return {first, last < 0 ? count - 1 : last};
}

QRect PopoverListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != &rows_ || index.row() >= rows_.rowCount()) {
        return {};
    }
    return QRect(0, rowTop(index.row()) - verticalOffset(), viewport()->width(), rowHeight(index.row()));
}

QModelIndex PopoverListView::indexAt(const QPoint& point) const {
    if (point.x() < 0 || point.x() >= viewport()->width()) {
        return {};
    }
    const int row = rowAtContent(point.y() + verticalOffset());
    return row < 0 ? QModelIndex() : rows_.index(row);
}

void PopoverListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.model() != &rows_) {
        return;
    }
    const int top = rowTop(index.row());
    const int bottom = top + rowHeight(index.row());
    const int offset = verticalOffset();
    const int height = viewport()->height();
    int value = offset;
    switch (hint) {
        case PositionAtTop:
            value = top;
            break;
        case PositionAtBottom:
            value = bottom - height;
            break;
        case PositionAtCenter:
            value = top - (height - (bottom - top)) / 2;
            break;
        case EnsureVisible:
            // Only as far as needed: a row above goes to the top, one below to the bottom.
            if (top < offset) {
                value = top;
            } else if (bottom > offset + height) {
                value = std::min(top, bottom - height);
            }
            break;
    }
    verticalScrollBar()->setValue(value);
}

int PopoverListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

QModelIndex PopoverListView::moveCursor(CursorAction, Qt::KeyboardModifiers) {
    // The popover's key bindings move the model's focus; the view has no cursor of its own.
    return {};
}

void PopoverListView::doItemsLayout() {
    // The rows' places follow from the list model at once; no layout pass
    // over every row as the base class makes.
    QAbstractItemView::doItemsLayout();
}

void PopoverListView::updateGeometries() {
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    // Rows apart, the list scrolls by whole rows per wheel step: rows of two
    // lines where most rows have them (search results), else rows of one.
    const int count = rows_.rowCount();
    bar->setSingleStep(delegate_->rowHeight(2 * rows_.captionsBefore(count) > count));
    bar->setPageStep(page);
    bar->setRange(0, std::max(0, rowTop(rows_.rowCount()) - page));
    QAbstractItemView::updateGeometries();
}

void PopoverListView::scrollContentsBy(int dx, int dy) {
    viewport()->scroll(dx, dy);
}

void PopoverListView::relayout() {
    updateGeometries();
    viewport()->update();
}

void PopoverListView::handleRowTap(const std::string& rowId) {
    FocusRegion wanted = FocusRegion::list(rowId);
    if (!(*model_.focus == wanted)) {
        model_.setKeyboardFocus(std::move(wanted));
    }
    // Opening, drilling in or leaving the search is the model's business;
    // the list never closes the popover itself.
    (void)model_.activateFocusedItem();
}

void PopoverListView::showInExtension(const ListRowSnapshot& row) {
    ExtensionOptionsOpening* flow = model_.extensionOptions();
    if (flow == nullptr) {
        return;
    }
    std::optional<std::string> hash;
    if (row.isFolder()) {
        hash = flow->folderHash(row.id.str());
    } else {
        hash = flow->bookmarkHash(row.id.str(), row.parentFolderId);
    }
    if (!hash) {
        return;
    }
    // The popover view owns the close action; the list may be rebuilt before
    // the flow ends.
    QPointer<QObject> owner = this;
    for (QObject* ancestor = parent(); ancestor != nullptr; ancestor = ancestor->parent()) {
        if (qobject_cast<PopoverView*>(ancestor) != nullptr) {
            owner = ancestor;
            break;
        }
    }
    PopoverViewContext* context = &context_;
    flow->open(*hash, [owner, context] {
        if (owner != nullptr) {
            context->closePopover();
        }
    });
}

void PopoverListView::act(const Target& target) {
    if (target.row < 0 || target.row >= rows_.rowCount()) {
        return;
    }
    // A copy: acting may replace the rows.
    const ListRowSnapshot row = rows_.row(target.row);
    switch (target.area) {
        case RowArea::rowButton:
        case RowArea::icon:
        case RowArea::badge:
        case RowArea::chevron:
            handleRowTap(row.id.str());
            return;
        case RowArea::star:
            model_.toggleStar(row.id.str());
            return;
        case RowArea::count:
        case RowArea::gear:
            showInExtension(row);
            return;
        case RowArea::none:
            return;
    }
}

PopoverListView::Target PopoverListView::targetAt(const QPointF& point) const {
    const QModelIndex index = indexAt(point.toPoint());
    if (!index.isValid()) {
        return {};
    }
    return {index.row(), delegate_->areaAt(visualRect(index), index.row(), point)};
}

void PopoverListView::setHover(Target target) {
    if (target == hovered_) {
        return;
    }
    for (int row : {hovered_.row, target.row}) {
        if (row >= 0 && row < rows_.rowCount()) {
            viewport()->update(visualRect(rows_.index(row)));
        }
    }
    hovered_ = target;
    delegate_->setHover({target.row, target.area});
    // The cursor follows the area under the pointer, so no row that goes
    // away under it can leave a pointing hand behind.
    if (target.area == RowArea::gear || target.area == RowArea::count) {
        viewport()->setCursor(Qt::PointingHandCursor);
    } else {
        viewport()->unsetCursor();
    }
}

void PopoverListView::clearHover() {
    pressed_ = {};
    hovered_ = {};
    delegate_->setHover({});
    viewport()->unsetCursor();
}

void PopoverListView::refreshHover() {
    pressed_ = {};
    if (pointer_ && viewport()->underMouse()) {
        hovered_ = {};
        setHover(targetAt(*pointer_));
    } else {
        clearHover();
    }
}

void PopoverListView::keyPressEvent(QKeyEvent* event) {
    // The popover's key bindings drive the list; keys they leave alone go on
    // to the window (the search field's redirection), not to item navigation.
    event->ignore();
}

void PopoverListView::keyboardSearch(const QString&) {}

void PopoverListView::mousePressEvent(QMouseEvent* event) {
    pointer_ = event->position();
    pressed_ = event->button() == Qt::LeftButton ? targetAt(event->position()) : Target{};
    event->accept();
}

void PopoverListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second click of a double click is a click of its own.
    mousePressEvent(event);
}

void PopoverListView::mouseReleaseEvent(QMouseEvent* event) {
    pointer_ = event->position();
    const Target pressed = std::exchange(pressed_, {});
    event->accept();
    if (event->button() == Qt::LeftButton && pressed.area != RowArea::none &&
        targetAt(event->position()) == pressed) {
        act(pressed);
    }
}

void PopoverListView::mouseMoveEvent(QMouseEvent* event) {
    pointer_ = event->position();
    setHover(targetAt(event->position()));
    event->accept();
}

bool PopoverListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        pointer_.reset();
        setHover({});
        clearHover();
    }
    return QListView::viewportEvent(event);
}

void PopoverListView::paintEvent(QPaintEvent* event) {
    executeDelayedItemsLayout();
    QPainter painter(viewport());
    const auto [first, last] = shownRows();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QRect area = event->rect();
    for (int row = first; row <= last; ++row) {
        option.rect = visualRect(rows_.index(row));
        if (option.rect.intersects(area)) {
            delegate_->paint(&painter, option, rows_.index(row));
        }
    }
    // Only the rows on the screen are kept made.
    rows_.dropRowsOutside(first, last);
    if (rows_.rowCount() == 0) {
        painter.setFont(PopoverTheme::font(PopoverTheme::kBodySize));
        painter.setPen(delegate_->theme().secondary);
        painter.drawText(viewport()->rect(), Qt::AlignCenter, tr("No items"));
    }
}

void PopoverListView::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        delegate_->setTheme(PopoverTheme::fromPalette(palette()));
        applyScrollBarLook();
        viewport()->update();
    }
}

void PopoverListView::applyScrollBarLook() {
    // A slim handle without arrows or groove, in the text's colour faded,
    // rather than the style's full-width bar beside the rows' gears.
    const QColor text = delegate_->theme().primary;
    auto rgba = [&text](int alpha) {
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(text.red())
            .arg(text.green())
            .arg(text.blue())
            .arg(alpha);
    };
    verticalScrollBar()->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px 2px 0; }"
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
            "QScrollBar::handle:vertical:pressed { background: %2; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(rgba(77), rgba(128)));
}

void PopoverListView::hideEvent(QHideEvent* event) {
    pointer_.reset();
    clearHover();
    QListView::hideEvent(event);
}

}  // namespace quorvane
