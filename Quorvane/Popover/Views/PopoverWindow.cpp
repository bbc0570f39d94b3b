#include "Popover/Views/PopoverWindow.hpp"

#include <QCloseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "Popover/Views/PopoverTheme.hpp"

namespace quorvane {
namespace {

constexpr int kCornerInset = 8;

// The sides the popover may take beside the icon.
enum class Side { below, above, right, left };

Side opposite(Side side) {
    switch (side) {
        case Side::below:
            return Side::above;
        case Side::above:
            return Side::below;
        case Side::right:
            return Side::left;
        case Side::left:
            return Side::right;
    }
    return Side::below;
}

// `start` of a span of `length` centred on `centre`, kept within [low, high].
int centredWithin(int centre, int length, int low, int high) {
    return std::clamp(centre - length / 2, low, std::max(low, high + 1 - length));
}

QPoint middle(const QRect& rect) {
    return {rect.left() + rect.width() / 2, rect.top() + rect.height() / 2};
}

// The rectangle mirrored across the diagonal: x and y trade places, and so do
// width and height. A side of the icon to the left or right is then one above
// or below it.
QRect acrossDiagonal(const QRect& rect) {
    return {rect.top(), rect.left(), rect.height(), rect.width()};
}

// The popover on `side` of the icon: as much of the wanted size as the room
// there holds, centred on the icon along the edge.
QRect besideIcon(Side side, QSize wanted, const QRect& icon, const QRect& available) {
    if (side == Side::right || side == Side::left) {
        return acrossDiagonal(besideIcon(side == Side::right ? Side::below : Side::above, wanted.transposed(),
                                         acrossDiagonal(icon), acrossDiagonal(available)));
    }
    const bool below = side == Side::below;
    const int top = below ? std::max(icon.bottom() + 1, available.top()) : available.top();
    const int bottom = below ? available.bottom() : std::min(icon.top() - 1, available.bottom());
    const int height = std::min(wanted.height(), bottom + 1 - top);
    const int width = std::min(wanted.width(), available.width());
    return {centredWithin(middle(icon).x(), width, available.left(), available.right()),
            below ? top : bottom + 1 - height, width, height};
}

// The side away from the edge of `available` the icon is nearest to; on a
// tie a top or bottom edge wins (panels mostly run across the screen).
Side awayFromNearestEdge(const QRect& icon, const QRect& available) {
    const std::pair<int, Side> distances[] = {
        {icon.top() - available.top(), Side::below},
        {available.bottom() - icon.bottom(), Side::above},
        {icon.left() - available.left(), Side::right},
        {available.right() - icon.right(), Side::left},
    };
    auto nearest = distances[0];
    for (const auto& candidate : distances) {
        if (candidate.first < nearest.first) {
            nearest = candidate;
        }
    }
    return nearest.second;
}

}  // namespace

QRect popoverGeometry(QSize wanted, const QRect& icon, const QRect& available) {
    const QSize fitting = wanted.boundedTo(available.size());
    if (!icon.isValid() || icon.isEmpty()) {
        const QSize inside =
            (available.size() - QSize(2 * kCornerInset, 2 * kCornerInset)).expandedTo(QSize(1, 1));
        const QSize size = wanted.boundedTo(inside);
        return QRect(
            QPoint(available.right() + 1 - kCornerInset - size.width(), available.top() + kCornerInset),
            size);
    }
    const QSize enough = kMinimumPopoverSize.boundedTo(fitting);
    const Side preferred = awayFromNearestEdge(icon, available);
    const Side across = preferred == Side::below || preferred == Side::above ? Side::right : Side::below;
    for (Side side : {preferred, opposite(preferred), across, opposite(across)}) {
        const QRect placed = besideIcon(side, wanted, icon, available);
        if (placed.width() >= enough.width() && placed.height() >= enough.height()) {
            return placed;
        }
    }
    // No side has room enough: the popover covers the icon rather than shrink to nothing.
    return QRect(
        QPoint(centredWithin(middle(icon).x(), fitting.width(), available.left(), available.right()),
               centredWithin(middle(icon).y(), fitting.height(), available.top(), available.bottom())),
        fitting);
}

PopoverWindow::PopoverWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint) {
    setObjectName(QStringLiteral("PopoverWindow"));
    setWindowTitle(QStringLiteral("Quorvane"));
    setFixedSize(kSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kEdgeWidth, kEdgeWidth, kEdgeWidth, kEdgeWidth);
    layout->setSpacing(0);
}

void PopoverWindow::place(const QRect& geometry) {
    setFixedSize(geometry.size());
    move(geometry.topLeft());
}

void PopoverWindow::setContent(QWidget* content) {
    if (content_ != nullptr) {
        // Out of the window at once (lookups of its fields must not find it),
        // deleted once the event that replaced it has ended.
        layout()->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = content;
    if (content_ != nullptr) {
        layout()->addWidget(content_);
    }
}

void PopoverWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous() && didShow) {
        didShow();
    }
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous() && didClose) {
        didClose();
    }
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPen edge(PopoverTheme::of(*this).separator, kEdgeWidth);
    edge.setJoinStyle(Qt::MiterJoin);
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    const qreal half = kEdgeWidth / 2.0;
    painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
}

void PopoverWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace quorvane
