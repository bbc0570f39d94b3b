#pragma once

class QWidget;

namespace quorvane {

// Takes a rebuilt part out of the popover: the keyboard focus held in it is
// given up first (hiding a focused widget would move Qt's focus on to a
// neighbour, which the model would then mirror), then it is hidden, taken out
// of its parent's layout and deleted once the current event is done.
void retireWidget(QWidget* widget);

}  // namespace quorvane
