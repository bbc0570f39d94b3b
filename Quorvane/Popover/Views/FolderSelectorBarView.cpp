/*
 * Shows the folder selector bar in one of two modes. When the navigation path is empty it is an
 * origin bar: a house pill plus one draggable pill per starred folder, all in a horizontal scroll
 * area. Otherwise it is a breadcrumb bar: an origin crumb and a back chevron, then a scrolling
 * trail of crumbs that ends in a star toggle. Model changes arm apply_; apply compares a fresh
 * Items snapshot with the last one and rebuilds only on a difference, then refreshes selection,
 * focus and star state and scrolls to a changed last crumb or focused item. Each element is a
 * BarItemButton that reports presses, clicks, double clicks, drags and drops back to the bar.
 * Starred pills feed measured widths into the drop resolution that reorders them.
 */
#include "Popover/Views/FolderSelectorBarView.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "Platform/Text.hpp"
#include "Popover/StarredPillDrop.hpp"
#include "Popover/Views/SymbolPainter.hpp"
#include "Popover/Views/WidgetRetirement.hpp"

namespace quorvane {
namespace {

constexpr int kLabelSize = 12;      // pill titles, crumbs, the house and chevron
constexpr int kSeparatorSize = 13;  // the "›" between crumbs
constexpr double kPillRadius = 12;
constexpr int kPillHorizontalPadding = 8;
constexpr int kPillVerticalPadding = 4;
constexpr int kIconSize = 12;
constexpr int kIconSpacing = 4;
constexpr int kBarPadding = 12;
constexpr int kPillSpacing = 6;
constexpr int kCrumbSpacing = 2;
constexpr int kBackPadding = 4;
// Keeps a crumb's focus ring off its glyphs.
constexpr int kCrumbHorizontalPadding = 4;
constexpr int kCrumbVerticalPadding = 2;
constexpr int kChevronWidth = 8;
// The star toggle is a 24-px square with its 14-px image centred inside it.
constexpr int kStarFrame = 24;
constexpr int kStarImage = 14;
constexpr double kStarOutlineOpacity = 0.35;

QFont labelFont() {
    return PopoverTheme::font(kLabelSize);
}

// The fill of a pill that is not the origin.
QColor unselectedFill(const PopoverTheme& theme) {
    return theme.dark ? PopoverTheme::withOpacity(Qt::white, 0.17)
                      : PopoverTheme::withOpacity(Qt::black, 0.12);
}

// Caps the radius at half the shorter side, so a 40×16 rectangle asked for 12 gets 8, a full
// capsule.
double capsuleRadius(const QRectF& rect, double radius) {
    return std::min(radius, std::min(rect.width(), rect.height()) / 2);
}

// A ring drawn inside the element's outline, over the element.
void strokeRing(QPainter& painter, const QRectF& rect, double radius, double width, const QColor& color) {
    painter.save();
    painter.setPen(QPen(color, width));
    painter.setBrush(Qt::NoBrush);
    // The rectangle is inset by half the pen width, so the stroke lies wholly inside the element.
    // For example, a 24-px-tall rect with radius 12 and width 2 is drawn inset 1 px with radius
    // 11.
    const QRectF inner = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    const double innerRadius = std::max(0.0, capsuleRadius(rect, radius) - width / 2);
    painter.drawRoundedRect(inner, innerRadius, innerRadius);
    painter.restore();
}

int textWidth(const QFont& font, const QString& text) {
    // Rounding the fractional advance up keeps a measured width from being one pixel short of the
    // text it must hold.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

// Scrolls sideways with the plain vertical wheel too: the row has no vertical extent.
class HorizontalScrollArea final : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;

  protected:
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        // Only a purely vertical wheel is remapped. One 120-unit notch moves three single steps,
        // and wheeling down (a negative y) scrolls the row to the right; any other input goes to
        // the default handling.
        if (delta.y() != 0 && delta.x() == 0) {
            QScrollBar* bar = horizontalScrollBar();
            bar->setValue(bar->value() - delta.y() * bar->singleStep() / 40);
            event->accept();
            return;
        }
        QScrollArea::wheelEvent(event);
    }
};

// The "›" between two crumbs.
class CrumbSeparator final : public QWidget {
  public:
    explicit CrumbSeparator(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The separator ignores the mouse, so presses on it fall through to the row behind it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override {
        const QFont font = PopoverTheme::font(kSeparatorSize);
        return {kBackPadding + textWidth(font, text()) + kBackPadding, QFontMetrics(font).height()};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(PopoverTheme::font(kSeparatorSize));
        painter.setPen(PopoverTheme::fromPalette(palette()).secondary);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }

  private:
    // The separator glyph, the "›" of the bar's crumbs.
    static QString text() { return QStringLiteral("\u203A"); }
};

}  // namespace

// One focusable element of the bar, painted with the bar's geometry.
class BarItemButton final : public QAbstractButton {
  public:
    // The kind fixes the size, painting and focus policy, and decides which elements have a
    // double-click action.
    enum class Kind { pill, originCrumb, back, crumb, star };

    BarItemButton(FolderSelectorBarView& bar, Kind kind, std::string itemId, QWidget* parent)
        : QAbstractButton(parent), bar_(bar), kind_(kind), itemId_(std::move(itemId)) {
        // A pill takes the focus when its tap selects it, never on the press:
        // a focused pill is scrolled into view, which would slide the row
        // under a press that turns into a drag and send the drop elsewhere.
        // Keyboard focus still reaches it (Tab and the keys set the model's
        // focus, which the popover projects onto the pill).
        setFocusPolicy(kind == Kind::pill ? Qt::TabFocus : Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // A click reports the element's fixed id, not the button itself, so the bar's handling
        // survives the button being rebuilt.
        connect(this, &QAbstractButton::clicked, this, [this] { bar_.activate(itemId_); });
    }

    Kind kind() const { return kind_; }
    const std::string& itemId() const { return itemId_; }
    // Only pills and the origin crumb carry a double-click action, which opens the folder in the
    // extension.
    bool hasDoubleClick() const { return kind_ == Kind::pill || kind_ == Kind::originCrumb; }

    // The house instead of the star; and the title after it, which may be empty.
    void setLabel(bool house, const QString& title) {
        // Unchanged labels return early, so repeated refreshes cause no relayout or repaint; a
        // house with no title is announced as "Home".
        if (house_ == house && title_ == title) {
            return;
        }
        house_ = house;
        title_ = title;
        setAccessibleName(
            title.isEmpty() && house ? QCoreApplication::translate("FolderSelectorBarView", "Home") : title);
        updateGeometry();
        update();
    }
    const QString& title() const { return title_; }

    // A starred pill: draggable and a drop target, at `offset` in the bar.
    void makeStarredPill(std::int64_t offset) {
        // offset_ of 0 or more marks a starred pill; everything else keeps -1, which turns off
        // dragging and width reports.
        offset_ = offset;
        setAcceptDrops(true);
    }

    void setState(bool selected, bool ring, bool starred) {
        if (selected == selected_ && ring == ring_ && starred == starred_) {
            return;
        }
        selected_ = selected;
        ring_ = ring;
        starred_ = starred;
        update();
    }
    bool laidOut() const { return laidOut_; }

    // A pill is padding, a 12-px icon and padding, plus a 4-px gap and the text when titled, so a
    // 40-px title gives 8+12+8+4+40 = 72 px. Its height is the taller of icon and line, padded by
    // 4 above and below.
    QSize sizeHint() const override {
        const QFont font = labelFont();
        const int lineHeight = QFontMetrics(font).height();
        switch (kind_) {
            case Kind::pill:
            case Kind::originCrumb: {
                int width = kPillHorizontalPadding + kIconSize + kPillHorizontalPadding;
                if (!title_.isEmpty()) {
                    width += kIconSpacing + textWidth(font, title_);
                }
                return {width, kPillVerticalPadding + std::max(kIconSize, lineHeight) + kPillVerticalPadding};
            }
            case Kind::back:
                return {kBackPadding + kChevronWidth + kBackPadding, std::max(kIconSize, lineHeight)};
            case Kind::crumb:
                return {kCrumbHorizontalPadding + textWidth(font, title_) + kCrumbHorizontalPadding,
                        kCrumbVerticalPadding + lineHeight + kCrumbVerticalPadding};
            case Kind::star:
                return {kStarFrame, kStarFrame};
        }
        return {};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const PopoverTheme theme = PopoverTheme::fromPalette(palette());
        switch (kind_) {
            case Kind::pill:
            case Kind::originCrumb:
                paintPill(painter, theme);
                return;
            case Kind::back: {
                const QRectF symbol((width() - kChevronWidth) / 2.0, (height() - kIconSize) / 2.0,
                                    kChevronWidth, kIconSize);
                paintSymbol(painter, symbol, "chevron.left", theme.primary);
                if (ring_) {
                    strokeRing(painter, rect(), 3, 1.5, theme.accent);
                }
                return;
            }
            case Kind::crumb:
                painter.setFont(labelFont());
                painter.setPen(theme.secondary);
                painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, title_);
                if (ring_) {
                    strokeRing(painter, rect(), 4, 2, theme.accent);
                }
                return;
            case Kind::star: {
                const QRectF image((width() - kStarImage) / 2.0, (height() - kStarImage) / 2.0, kStarImage,
                                   kStarImage);
                if (starred_) {
                    paintSymbol(painter, image, "StarIcon", theme.orange);
                } else {
                    paintSymbol(painter, image, "StarIconOutline",
                                PopoverTheme::withOpacity(theme.secondary, kStarOutlineOpacity));
                }
                if (ring_) {
                    strokeRing(painter, rect(), 3, 1.5, theme.accent);
                }
                return;
            }
        }
    }

    void resizeEvent(QResizeEvent* event) override {
        QAbstractButton::resizeEvent(event);
        // laidOut_ marks that the button has received a real size, so measurePills never records
        // an unsized starred pill.
        laidOut_ = true;
        if (offset_ >= 0) {
            bar_.measurePills();
        }
    }

    void changeEvent(QEvent* event) override {
        // sizeHint depends on font metrics, so a font change asks the layout to query it again.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
            updateGeometry();
        }
        QAbstractButton::changeEvent(event);
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Every press is recorded with the bar before the base handling, so a double click that
        // lands after a rebuild can be replayed.
        bar_.notePress(this);
        if (event->button() == Qt::LeftButton) {
            pressPosition_ = event->position().toPoint();
        }
        QAbstractButton::mousePressEvent(event);
    }

    // Both clicks of a double click run the button's action; then the
    // double click's own action.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && bar_.lastPressed_ == nullptr &&
            !bar_.lastPressedId_.empty()) {
            // The first click went to an element that was rebuilt since.
            event->accept();
            // The replay uses the id remembered from the first click, not this button's id.
            bar_.replayDoubleClick();
            return;
        }
        // Qt sends the second press of a double click here instead of to mousePressEvent. Passing
        // it on makes it an ordinary press, so the second click runs the button's action too, and
        // the pending flag is read at release.
        doubleClickPending_ = event->button() == Qt::LeftButton;
        mousePressEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        pressPosition_.reset();
        const bool doubled =
            std::exchange(doubleClickPending_, false) && rect().contains(event->position().toPoint());
        // The base release emits clicked, whose handling can rebuild the bar and retire this
        // button, so self is checked before members are read.
        QPointer<BarItemButton> self(this);
        QAbstractButton::mouseReleaseEvent(event);
        if (self && doubled && hasDoubleClick()) {
            bar_.doubleClicked(itemId_);
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        // Only starred pills drag, and only with the left button held past the system drag
        // distance measured from the press. Clearing the press and the down state stops the end of
        // the drag from counting as a click.
        if (offset_ >= 0 && pressPosition_ && (event->buttons() & Qt::LeftButton) &&
            (event->position().toPoint() - *pressPosition_).manhattanLength() >=
                QApplication::startDragDistance()) {
            pressPosition_.reset();
            doubleClickPending_ = false;
            setDown(false);
            startDrag();
            return;
        }
        QAbstractButton::mouseMoveEvent(event);
    }

    void dragEnterEvent(QDragEnterEvent* event) override { acceptText(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { acceptText(event); }

    void dropEvent(QDropEvent* event) override {
        std::vector<std::string> strings;
        if (event->mimeData() != nullptr && event->mimeData()->hasText()) {
            // Only the text of the drag is taken, as the single string passed on for resolution.
            strings.push_back(event->mimeData()->text().toStdString());
        }
        // The drop x is in this pill's own coordinates, given with its offset and id; the result
        // decides whether the move is accepted or refused.
        if (bar_.handleDrop(itemId_, offset_, event->position().x(), std::move(strings))) {
            event->acceptProposedAction();
        } else {
            event->ignore();
        }
    }

  private:
    static void acceptText(QDropEvent* event) {
        if (event->mimeData() != nullptr && event->mimeData()->hasText()) {
            event->acceptProposedAction();
        } else {
            event->ignore();
        }
    }

    void paintPill(QPainter& painter, const PopoverTheme& theme) {
        const QRectF bounds = rect();
        const double radius = capsuleRadius(bounds, kPillRadius);
        // The origin crumb always uses the accent look; a pill uses it only while it is selected.
        const bool accentLook = kind_ == Kind::originCrumb || selected_;
        QPainterPath shape;
        shape.addRoundedRect(bounds, radius, radius);
        painter.fillPath(shape, accentLook ? theme.accent : unselectedFill(theme));

        painter.save();
        // Clipping to the capsule cuts a long title at the pill's rounded edge.
        painter.setClipPath(shape);
        const QColor foreground = accentLook ? QColor(Qt::white) : theme.primary;
        const QRectF icon(kPillHorizontalPadding, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
        if (house_) {
            paintSymbol(painter, icon, "house.fill", foreground);
        } else {
            paintSymbol(painter, icon, "StarIcon", Qt::white);
        }
        if (!title_.isEmpty()) {
            const double left = icon.right() + kIconSpacing;
            painter.setFont(labelFont());
            painter.setPen(foreground);
            painter.drawText(QRectF(left, 0, width() - left, height()),
                             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
        }
        painter.restore();
        if (ring_) {
            // On an accent fill the ring is white, so it stays visible against the accent colour.
            strokeRing(painter, bounds, kPillRadius, 2, accentLook ? QColor(Qt::white) : theme.accent);
        }
    }

    void startDrag() {
        auto* mime = new QMimeData;
        // The dragged pill carries its folder id as plain text, which a drop reads back as its
        // string.
        mime->setText(QString::fromStdString(itemId_));
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        const QPixmap preview = FolderSelectorBarView::dragPreview(
            title_, PopoverTheme::fromPalette(palette()), devicePixelRatioF());
        drag->setPixmap(preview);
        // The hot spot is in logical pixels, at the preview's centre.
        const QSizeF size = QSizeF(preview.size()) / preview.devicePixelRatio();
        drag->setHotSpot(QPoint(static_cast<int>(size.width() / 2), static_cast<int>(size.height() / 2)));
        // exec runs until the drag ends, and the bar can be destroyed in the meantime, so it is
        // held by QPointer and told about the end only if it still exists.
        QPointer<FolderSelectorBarView> bar(&bar_);
        bar_.dragStarted();
        drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
        if (bar) {
            bar->dragEnded();
        }
    }

    FolderSelectorBarView& bar_;
    const Kind kind_;
    const std::string itemId_;
    bool house_ = false;
    QString title_;
    std::int64_t offset_ = -1;
    bool selected_ = false;
    bool ring_ = false;
    bool starred_ = false;
    bool laidOut_ = false;
    bool doubleClickPending_ = false;
    // Set only for left-button presses, and cleared on release or when a drag starts.
    std::optional<QPoint> pressPosition_;
};

FolderSelectorBarView::FolderSelectorBarView(PopoverViewModel& model, PopoverViewContext& context,
                                             QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {
    setObjectName(QStringLiteral("FolderSelectorBarView"));
    setFixedHeight(kHeight);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // One animation is reused for every scroll; scrollTo sets its target scroll bar each time.
    scrollAnimation_ = new QPropertyAnimation(this);
    scrollAnimation_->setPropertyName("value");
    scrollAnimation_->setDuration(kScrollMilliseconds);
    scrollAnimation_->setEasingCurve(QEasingCurve::InOutQuad);

    items_ = currentItems();
    // The first build counts as a mode switch, so it records the starting focus and crumb without
    // scrolling.
    build(true);
    refreshStates();
    // Model changes only arm the apply, which then works through apply().
    subscription_ = model_.observe([this] { armApply(); });
}

FolderSelectorBarView::~FolderSelectorBarView() {
    // The subscription is cancelled first, so no model notification reaches a view being torn
    // down; the animation, which drives a child's scroll bar, is stopped too.
    subscription_.cancel();
    scrollAnimation_->stop();
}

QAbstractButton* FolderSelectorBarView::item(std::string_view itemId) const {
    // A linear search that skips buttons already destroyed and returns the first one whose id
    // matches.
    for (const auto& button : buttons_) {
        if (button != nullptr && textEquals(button->itemId(), itemId)) {
            return button;
        }
    }
    return nullptr;
}

QScrollArea* FolderSelectorBarView::scrollArea() const {
    return scrollArea_;
}

QPropertyAnimation* FolderSelectorBarView::scrollAnimation() const {
    // Gives the animation only while it runs, and null otherwise.
    return scrollAnimation_->state() == QAbstractAnimation::Running ? scrollAnimation_ : nullptr;
}

QPixmap FolderSelectorBarView::dragPreview(const QString& name, const PopoverTheme& theme,
                                           qreal devicePixelRatio) {
    const QFont font = labelFont();
    // The preview is a title-only pill with no icon: padding, the text's width, then padding.
    const QSize size(kPillHorizontalPadding + textWidth(font, name) + kPillHorizontalPadding,
                     kPillVerticalPadding + QFontMetrics(font).height() + kPillVerticalPadding);
    // The pixmap is allocated in device pixels, so a 60×20 preview at ratio 2 is 120×40, and then
    // tagged with the ratio.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(QPointF(0, 0), QSizeF(size));
    const double radius = capsuleRadius(bounds, kPillRadius);
    QPainterPath shape;
    shape.addRoundedRect(bounds, radius, radius);
    painter.fillPath(shape, theme.accent);
    painter.setClipPath(shape);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, name);
    return pixmap;
}

FolderSelectorBarView::Items FolderSelectorBarView::currentItems() const {
    Items items;
    const auto& path = *model_.navigationDestinations;
    // An empty path means origin mode, which fills only starred. Breadcrumb mode fills only the
    // origin and the path, so apply's comparison sees a mode flip.
    items.breadcrumb = !path.empty();
    if (!items.breadcrumb) {
        for (const JoinedFolder& folder : model_.sortedStarredFolders()) {
            items.starred.emplace_back(folder.id.str(), folder.name.str());
        }
        return items;
    }
    items.originFolderId = model_.selectedOriginId->starredFolderId();
    if (items.originFolderId) {
        items.originName = model_.folderName(*items.originFolderId);
    }
    for (const FolderDestination& entry : path) {
        // A crumb whose folder has no known name shows its raw id.
        items.path.emplace_back(entry.id, model_.folderName(entry.id).value_or(entry.id));
    }
    return items;
}

void FolderSelectorBarView::armApply() {
    apply_.arm();
}

void FolderSelectorBarView::apply() {
    if (dragging_) {
        // The pills keep their place under a running drag; it applies when it ends.
        return;
    }
    Items items = currentItems();
    const bool modeSwitch = items.breadcrumb != items_.breadcrumb;
    // Rebuilding happens only when the items differ. Selection, focus and starred state are not
    // part of Items, so they are refreshed on every apply.
    if (!(items == items_)) {
        items_ = std::move(items);
        build(modeSwitch);
    }
    refreshStates();
    reactToChanges(modeSwitch);
}

void FolderSelectorBarView::dragEnded() {
    dragging_ = false;
    // Clearing the flag and arming again applies any model change held back during the drag.
    armApply();
}

void FolderSelectorBarView::build(bool modeSwitch) {
    ++buildCount_;
    // A mode flip, or the first build, replaces the whole mode widget. Otherwise only the pills or
    // the trail are rebuilt inside the existing one.
    if (modeSwitch || modeWidget_ == nullptr) {
        scrollAnimation_->stop();
        retireWidget(modeWidget_);
        modeWidget_ = nullptr;
        // These are cleared at once, so lookups and settleLayout cannot reach into the retired
        // widget before the new one sets them again.
        scrollArea_ = nullptr;
        row_ = nullptr;
        buttons_.clear();
        if (items_.breadcrumb) {
            buildBreadcrumbBar();
        } else {
            buildOriginBar();
        }
        layout_->addWidget(modeWidget_);
        modeWidget_->show();
        // The new mode's state becomes the baseline, so the switch itself causes no scroll.
        reactToChanges(true);
        return;
    }
    if (items_.breadcrumb) {
        fillCrumbTrail();
    } else {
        // In origin mode the existing scroll area is kept, because buildOriginBar creates one only
        // when modeWidget_ is null.
        buildOriginBar();
    }
    settleLayout();
}

QScrollArea* FolderSelectorBarView::makeScrollArea(QWidget* parent) {
    auto* area = new HorizontalScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // widgetResizable stretches the row to at least the viewport's width; the stretch added at its
    // end keeps the items packed to the left.
    area->setWidgetResizable(true);
    area->setFocusPolicy(Qt::NoFocus);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setFixedHeight(kHeight);
    auto* row = new QWidget;
    row->setAutoFillBackground(false);
    row->setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    area->setWidget(row);
    // row_ and scrollArea_ are set here as a side effect, and the builders read row_ right after
    // the call.
    row_ = row;
    scrollArea_ = area;
    return area;
}

BarItemButton* FolderSelectorBarView::addButton(BarItemButton* button) {
    // Binding a focus target to each button lets the model's keyboard focus land on it.
    context_.bindFocus(button, FocusTarget::bar(button->itemId()));
    context_.attachKeyBindings(button);
    buttons_.emplace_back(button);
    // Shown at once (Qt would show it a turn later), so the layout counts it now.
    button->show();
    return button;
}

void FolderSelectorBarView::buildOriginBar() {
    if (modeWidget_ == nullptr) {
        modeWidget_ = makeScrollArea(this);
        auto* layout = static_cast<QHBoxLayout*>(row_->layout());
        layout->setContentsMargins(kBarPadding, 0, kBarPadding, 0);
        layout->setSpacing(kPillSpacing);
    }
    auto* layout = static_cast<QHBoxLayout*>(row_->layout());
    for (auto& button : buttons_) {
        retireWidget(button);
    }
    buttons_.clear();
    // The buttons are already retired above, so only the layout items, the stretch included, are
    // deleted here.
    while (QLayoutItem* left = layout->takeAt(0)) {
        delete left;
    }
    pillWidths_.clear();

    auto* home =
        addButton(new BarItemButton(*this, BarItemButton::Kind::pill, std::string(kHomeItemId), row_));
    home->setLabel(true, {});
    layout->addWidget(home, 0, Qt::AlignVCenter);
    // Starred pills are numbered from 0 in display order; the home pill has no offset, so it
    // neither drags nor accepts drops.
    std::int64_t offset = 0;
    for (const auto& [id, name] : items_.starred) {
        auto* pill = addButton(new BarItemButton(*this, BarItemButton::Kind::pill, id, row_));
        pill->setLabel(false, QString::fromStdString(name));
        pill->makeStarredPill(offset++);
        layout->addWidget(pill, 0, Qt::AlignVCenter);
    }
    layout->addStretch(1);
}

void FolderSelectorBarView::buildBreadcrumbBar() {
    // In breadcrumb mode the origin crumb and the back chevron stay fixed, and only the trail
    // inside the scroll area scrolls.
    auto* holder = new QWidget(this);
    holder->setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(kBarPadding, 0, kBarPadding, 0);
    layout->setSpacing(kPillSpacing);
    modeWidget_ = holder;

    auto* origin = addButton(
        new BarItemButton(*this, BarItemButton::Kind::originCrumb, std::string(kOriginItemId), holder));
    layout->addWidget(origin, 0, Qt::AlignVCenter);
    auto* back =
        addButton(new BarItemButton(*this, BarItemButton::Kind::back, std::string(kBackItemId), holder));
    layout->addWidget(back, 0, Qt::AlignVCenter);
    QScrollArea* area = makeScrollArea(holder);
    auto* rowLayout = static_cast<QHBoxLayout*>(row_->layout());
    rowLayout->setSpacing(kCrumbSpacing);
    layout->addWidget(area, 1);
    fillCrumbTrail();
}

void FolderSelectorBarView::fillCrumbTrail() {
    if (auto* origin = static_cast<BarItemButton*>(item(kOriginItemId))) {
        // The origin crumb shows the house when there is no starred origin, with an empty title in
        // that case.
        origin->setLabel(!items_.originFolderId, QString::fromStdString(items_.originName.value_or("")));
    }
    auto* layout = static_cast<QHBoxLayout*>(row_->layout());
    // Only buttons inside the trail, whose parent is row_, are retired, along with destroyed
    // entries. The origin and back buttons belong to the holder and survive.
    std::erase_if(buttons_, [this](const QPointer<BarItemButton>& button) {
        if (button != nullptr && button->parentWidget() == row_) {
            retireWidget(button);
            return true;
        }
        return button == nullptr;
    });
    // Emptying the layout also retires the separators, which are not tracked in buttons_.
    while (QLayoutItem* left = layout->takeAt(0)) {
        if (left->widget() != nullptr) {
            retireWidget(left->widget());
        }
        delete left;
    }
    // Crumbs are joined by separators, and the star takes the separator's place after the last
    // crumb, so a three-folder path gives crumb › crumb › crumb ☆.
    for (std::size_t index = 0; index < items_.path.size(); ++index) {
        const auto& [id, label] = items_.path[index];
        auto* crumb = addButton(new BarItemButton(*this, BarItemButton::Kind::crumb, id, row_));
        crumb->setLabel(false, QString::fromStdString(label));
        layout->addWidget(crumb, 0, Qt::AlignVCenter);
        if (index + 1 < items_.path.size()) {
            auto* separator = new CrumbSeparator(row_);
            separator->show();
            layout->addWidget(separator, 0, Qt::AlignVCenter);
        } else {
            auto* star = addButton(
                new BarItemButton(*this, BarItemButton::Kind::star, std::string(kStarItemId), row_));
            layout->addWidget(star, 0, Qt::AlignVCenter);
        }
    }
    layout->addStretch(1);
}

void FolderSelectorBarView::refreshStates() {
    const FocusRegion& focus = *model_.focus;
    const auto& origin = *model_.selectedOriginId;
    bool starred = false;
    if (!items_.path.empty()) {
        // The star shows the last path folder's state; a folder the model does not know counts as
        // unstarred.
        const JoinedFolder* folder = model_.folder(items_.path.back().first);
        starred = folder != nullptr && folder->starred;
    }
    for (const auto& button : buttons_) {
        if (button == nullptr) {
            continue;
        }
        const std::string& id = button->itemId();
        const bool ring = focus.is(FocusRegion::Case::folderSelectorBar) && textEquals(focus.itemId(), id);
        bool selected = false;
        if (button->kind() == BarItemButton::Kind::pill) {
            // The house pill is selected when the origin is home; any other pill is selected when
            // its id equals the starred origin's id.
            selected = id == kHomeItemId
                           ? origin.isHome()
                           : origin.starredFolderId() && textEquals(*origin.starredFolderId(), id);
        }
        button->setState(selected, ring, button->kind() == BarItemButton::Kind::star && starred);
        if (button->kind() == BarItemButton::Kind::star) {
            const QString tip = starred ? tr("Unstar folder") : tr("Star folder");
            // The tooltip is set only when its text changes.
            if (button->toolTip() != tip) {
                button->setToolTip(tip);
            }
        }
    }
}

// The scroll reactions run for changes only: a mode switch is the bar's
// first appearance and just records what it saw.
void FolderSelectorBarView::reactToChanges(bool firstAppearance) {
    const FocusRegion focus = *model_.focus;
    std::optional<std::string> lastCrumb;
    if (!items_.path.empty()) {
        lastCrumb = items_.path.back().first;
    }
    if (firstAppearance) {
        lastFocus_ = focus;
        lastCrumbId_ = lastCrumb;
        return;
    }
    // Crumbs are compared by the last path id and focus by value, and the baselines are updated
    // before the early return.
    const bool crumbChanged = lastCrumb != lastCrumbId_;
    const bool focusChanged = !(focus == lastFocus_);
    lastFocus_ = focus;
    lastCrumbId_ = lastCrumb;
    if (!crumbChanged && !focusChanged) {
        return;
    }
    // The layout is settled first, so the positions and scroll range used below are current.
    settleLayout();
    if (crumbChanged && lastCrumb) {
        // The last entry ends with the star toggle, which comes into view with it.
        const QWidget* star = item(kStarItemId);
        // A changed last crumb is scrolled to the trail's end, with the element's right edge flush
        // with the viewport's right edge.
        scrollTo(star != nullptr ? star : item(*lastCrumb), false);
    }
    if (focusChanged && focus.is(FocusRegion::Case::folderSelectorBar)) {
        const std::string& id = focus.itemId();
        // The origin and back pills of the breadcrumb bar lie outside the trail.
        if (!(items_.breadcrumb && (id == kOriginItemId || id == kBackItemId))) {
            // Focus moved within the bar brings the focused item to the centre.
            scrollTo(item(id), true);
        }
    }
}

// Lays the rows out now, so that a scroll computed in this turn sees the new
// places and the new scroll range.
void FolderSelectorBarView::settleLayout() {
    if (modeWidget_ == nullptr || row_ == nullptr || scrollArea_ == nullptr) {
        return;
    }
    if (QLayout* layout = modeWidget_->layout()) {
        layout->activate();
    }
    row_->layout()->invalidate();
    row_->layout()->activate();
    QEvent request(QEvent::LayoutRequest);
    // Activating the layouts and then sending a LayoutRequest makes the scroll area resize its row
    // and update the scroll bar range right away.
    QCoreApplication::sendEvent(scrollArea_, &request);
}

void FolderSelectorBarView::scrollTo(const QWidget* element, bool centred) {
    if (element == nullptr || scrollArea_ == nullptr || !scrollArea_->isAncestorOf(element)) {
        return;
    }
    QScrollBar* bar = scrollArea_->horizontalScrollBar();
    const QRect place(element->mapTo(row_, QPoint(0, 0)), element->size());
    const int viewport = scrollArea_->viewport()->width();
    // Centred: an element at x 300, 60 wide, in a 200-px viewport gives 330 - 100 = 230. Otherwise
    // it gives 359 + 1 - 200 = 160, which puts its right edge at the viewport's right. Both are
    // then clamped to the bar's range.
    const int wanted = centred ? place.center().x() - viewport / 2 : place.right() + 1 - viewport;
    const int target = std::clamp(wanted, bar->minimum(), bar->maximum());
    // A new scroll replaces a running one, from wherever that one got to.
    scrollAnimation_->stop();
    scrollAnimation_->setTargetObject(bar);
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(target);
    scrollAnimation_->start();
}

void FolderSelectorBarView::measurePills() {
    std::map<std::string, double> widths;
    for (const auto& button : buttons_) {
        // Starred pills are the only buttons that accept drops, and unsized ones are left out; on
        // a duplicate id emplace keeps the first width.
        if (button != nullptr && button->acceptDrops() && button->laidOut()) {
            widths.emplace(button->itemId(), button->width());
        }
    }
    if (widths != pillWidths_) {
        pillWidths_ = std::move(widths);
    }
}

void FolderSelectorBarView::activate(const std::string& itemId) {
    model_.activateBarItem(itemId);
    // A pill of the origin bar takes the focus it was clicked for.
    if (!items_.breadcrumb) {
        const auto target = FocusRegion::folderSelectorBar(itemId);
        if (!(*model_.focus == target)) {
            model_.focus = target;
        }
    }
}

void FolderSelectorBarView::notePress(BarItemButton* button) {
    lastPressed_ = button;
    lastPressedId_ = button->itemId();
    // Whether the element double clicks is stored now, since the element may be rebuilt before the
    // second click arrives.
    lastPressedDoubleClicks_ = button->hasDoubleClick();
}

void FolderSelectorBarView::replayDoubleClick() {
    // The remembered values are copied before activate runs.
    const std::string id = lastPressedId_;
    const bool doubleClicks = lastPressedDoubleClicks_;
    activate(id);
    if (doubleClicks) {
        doubleClicked(id);
    }
}

void FolderSelectorBarView::doubleClicked(const std::string& itemId) {
    // The origin crumb opens its starred origin folder, and does nothing when the origin has no
    // starred folder id; every other id is passed on as a folder id.
    if (itemId != kOriginItemId) {
        openFolderInExtension(itemId);
        return;
    }
    if (const auto& starred = model_.selectedOriginId->starredFolderId()) {
        openFolderInExtension(*starred);
    }
}

void FolderSelectorBarView::openFolderInExtension(const std::string& folderId) {
    ExtensionOptionsOpening* options = model_.extensionOptions();
    if (options == nullptr) {
        return;
    }
    const auto hash = options->folderHash(folderId);
    // An id with no folder hash opens nothing.
    if (!hash) {
        return;
    }
    // The popover view, and the context with it, live as long as its window.
    QPointer<QWidget> window(this->window());
    // The popover is closed only if the bar's window still exists when the opener calls back.
    options->open(*hash, [window, context = &context_] {
        if (window != nullptr) {
            context->closePopover();
        }
    });
}

bool FolderSelectorBarView::handleDrop(const std::string& targetId, std::int64_t targetOffset, double x,
                                       std::vector<std::string> strings) {
    StarredPillDrop drop;
    drop.strings = std::move(strings);
    drop.x = x;
    drop.targetId = targetId;
    drop.targetOffset = targetOffset;
    // Resolution gets the measured pill widths and the starred ids in shown order; a resulting
    // change moves one folder to a new index in the model.
    drop.pillWidths = pillWidths_;
    for (const auto& [id, name] : items_.starred) {
        drop.shownIds.push_back(id);
    }
    const StarredPillDropResult result = resolveStarredPillDrop(drop);
    if (result.change) {
        model_.setStarredOrder(result.change->folderId, result.change->toIndex);
    }
    return result.accepted;
}

}  // namespace quorvane
