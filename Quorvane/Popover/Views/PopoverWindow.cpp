#include "Popover/Views/PopoverWindow.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane {
namespace {

constexpr int kCornerInset = 8;

QPoint clamped(QPoint origin, QSize size, const QRect& area) {
    const int x = std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    const int y = std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    return {x, y};
}

}  // namespace

QPoint popoverPosition(QSize size, const QRect& trayIcon, const QRect& available,
                       const std::optional<QPoint>& clickPointer, const QRect& screen) {
    if (trayIcon.isValid() && !trayIcon.isEmpty()) {
        const int x = trayIcon.left() + trayIcon.width() / 2 - size.width() / 2;
        const bool lowerHalf = trayIcon.center().y() > screen.center().y();
        const int y = lowerHalf ? trayIcon.top() - size.height() : trayIcon.bottom() + 1;
        return clamped({x, y}, size, available);
    }
    if (clickPointer) {
        return clamped({clickPointer->x() - size.width() / 2, clickPointer->y()}, size, available);
    }
    return clamped({available.right() + 1 - kCornerInset - size.width(), available.top() + kCornerInset},
                   size, available);
}

PopoverWindow::PopoverWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint) {
    setObjectName(QStringLiteral("PopoverWindow"));
    setWindowTitle(QStringLiteral("Quorvane"));
    setFixedSize(kSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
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

void PopoverWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace quorvane
