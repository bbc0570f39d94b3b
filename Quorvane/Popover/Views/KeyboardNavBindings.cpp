/*
 * Maps Qt key presses on the attached widgets to `KeyPress` values and offers them to a
 * `KeyboardNavModifier` built on the model. `attach` installs this object as an event filter.
 * `eventFilter` then converts each `KeyPress` event through `keyPress` and consumes those the
 * modifier reports as handled.
 */
#include "Popover/Views/KeyboardNavBindings.hpp"

#include <QKeyEvent>
#include <QWidget>

namespace quorvane {

KeyboardNavBindings::KeyboardNavBindings(KeyboardNavigating& model, QObject* parent)
    : QObject(parent), modifier_(model) {}

void KeyboardNavBindings::attach(QWidget* widget) {
    if (widget != nullptr) {
        widget->installEventFilter(this);
    }
}

KeyPress KeyboardNavBindings::keyPress(const QKeyEvent& event) {
    using Key = KeyPress::Key;
    KeyPress press;
    // Only Control and Shift are read, so Alt and Meta are dropped: Alt+Up maps the same as Up.
    press.command = event.modifiers().testFlag(Qt::ControlModifier);
    press.shift = event.modifiers().testFlag(Qt::ShiftModifier);
    switch (event.key()) {
        case Qt::Key_Tab:
            press.key = Key::tab;
            break;
        case Qt::Key_Backtab:
            press.key = Key::tab;
            // Backtab is forced to shifted Tab even when the event's Shift flag is not set.
            press.shift = true;
            break;
        case Qt::Key_Up:
            press.key = Key::upArrow;
            break;
        case Qt::Key_Down:
            press.key = Key::downArrow;
            break;
        case Qt::Key_Left:
            press.key = Key::leftArrow;
            break;
        case Qt::Key_Right:
            press.key = Key::rightArrow;
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            press.key = Key::returnKey;
            break;
        case Qt::Key_Escape:
            press.key = Key::escape;
            break;
        case Qt::Key_Home:
            press.key = Key::home;
            break;
        case Qt::Key_End:
            press.key = Key::end;
            break;
        case Qt::Key_PageUp:
            press.key = Key::pageUp;
            break;
        case Qt::Key_PageDown:
            press.key = Key::pageDown;
            break;
        // Letter keys have one key code whatever the case, so Control+F gives `command` true with
        // `Key::f`.
        case Qt::Key_F:
            press.key = Key::f;
            break;
        case Qt::Key_Backspace:
            press.key = Key::deleteKey;
            break;
        default:
            press.key = Key::other;
            break;
    }
    return press;
}

bool KeyboardNavBindings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto press = keyPress(*static_cast<QKeyEvent*>(event));
        // `Key::other` is never offered to the model, so unmapped keys, like ignored ones, go on
        // to the base filter and the widget.
        if (press.key != KeyPress::Key::other && modifier_.handle(press) == KeyPressResult::handled) {
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quorvane
