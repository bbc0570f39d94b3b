#include "Popover/Views/QuitShortcut.hpp"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quorvane {

void QuitShortcut::quitApplication() {
    QCoreApplication::quit();
}

bool QuitShortcut::matches(const QKeyEvent& event) {
    // The locks and the keypad flag do not count; Shift, Alt or Meta make
    // another combination.
    constexpr Qt::KeyboardModifiers chordModifiers =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    return event.key() == Qt::Key_Q && (event.modifiers() & chordModifiers) == Qt::ControlModifier;
}

QuitShortcut::QuitShortcut(std::function<void()> quit) : quit_(std::move(quit)) {
    QCoreApplication::instance()->installEventFilter(this);
}

QuitShortcut::~QuitShortcut() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

bool QuitShortcut::eventFilter(QObject* watched, QEvent* event) {
    // An application filter sees the press before the window or the widget
    // with the focus does (a text field would swallow it, the shortcut field
    // would record it); taken here, it reaches none of them.
    if (event->type() == QEvent::KeyPress && matches(*static_cast<QKeyEvent*>(event))) {
        quit_();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quorvane
