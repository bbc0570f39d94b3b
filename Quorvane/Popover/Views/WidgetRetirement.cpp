/*
 * Asks the window which widget has focus and clears it when that widget is this one or lies below
 * it. It hides the widget, removes it from a parent layout if one exists, and defers deletion.
 */
#include "Popover/Views/WidgetRetirement.hpp"

#include <QLayout>
#include <QWidget>

namespace quorvane {

void retireWidget(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    QWidget* focused = widget->window()->focusWidget();
    if (focused != nullptr && (focused == widget || widget->isAncestorOf(focused))) {
        focused->clearFocus();
    }
    widget->hide();
    if (QWidget* parent = widget->parentWidget(); parent != nullptr && parent->layout() != nullptr) {
        parent->layout()->removeWidget(widget);
    }
    widget->deleteLater();
}

}  // namespace quorvane
