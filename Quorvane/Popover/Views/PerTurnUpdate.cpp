/*
 * Only the first arm() in a turn posts a zero-delay timer, which clears armed_ before calling
 * apply_, so apply_ may arm again.
 */
#include "Popover/Views/PerTurnUpdate.hpp"

#include <QTimer>

namespace quorvane {

PerTurnUpdate::PerTurnUpdate(QObject* parent, std::function<void()> apply)
    : QObject(parent), apply_(std::move(apply)) {}

void PerTurnUpdate::arm() {
    if (armed_) {
        return;
    }
    armed_ = true;
    QTimer::singleShot(0, this, [this] {
        armed_ = false;
        apply_();
    });
}

}  // namespace quorvane
