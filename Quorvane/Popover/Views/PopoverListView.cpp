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
      delegate_(new PopoverRowDelegate(rows_, *model.focus, &model.favicons(), this)),
      lastFocus_(*model.focus) {
    setObjectName(QStringLiteral("PopoverListView"));
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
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
    // Rows apart, the list scrolls by whole rows per wheel step.
    verticalScrollBar()->setSingleStep(kRowHeight);

    connect(&rows_, &QAbstractItemModel::modelReset, this, [this] { clearHover(); });
    connect(&rows_, &QAbstractItemModel::rowsInserted, this, [this] { refreshHover(); });
    connect(&rows_, &QAbstractItemModel::rowsRemoved, this, [this] { refreshHover(); });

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
        rows_.apply(rowSnapshots(model_), model_.listMode());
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
    const auto& rows = rows_.rows();
    const CanonicalTextMatcher matches(id);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (matches.matches(rows[i].id.view())) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void PopoverListView::repaintRowsOf(const FocusRegion& focus) {
    if (!focus.is(FocusRegion::Case::list) && !focus.is(FocusRegion::Case::listAction)) {
        return;
    }
    // Every row with the id tints: a bookmark may be listed twice.
    const auto& rows = rows_.rows();
    const CanonicalTextMatcher matches(focus.rowId());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (matches.matches(rows[i].id.view())) {
            viewport()->update(visualRect(rows_.index(static_cast<int>(i))));
        }
    }
}

void PopoverListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>&) {
    // Rows keep their height: only the visible rows that changed are repainted
    // (the base class repaints the whole viewport for them).
    const QRect visible = viewport()->rect();
    const QModelIndex firstShown = indexAt(visible.topLeft());
    const int first = std::max(topLeft.row(), firstShown.isValid() ? firstShown.row() : 0);
    for (int row = first; row <= bottomRight.row(); ++row) {
        const QRect rect = visualRect(rows_.index(row));
        if (rect.top() > visible.bottom()) {
            break;
        }
        viewport()->update(rect);
    }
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
    QListView::paintEvent(event);
    if (rows_.rowCount() == 0) {
        QPainter painter(viewport());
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
