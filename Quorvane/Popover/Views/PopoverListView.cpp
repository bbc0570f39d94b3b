#include "Popover/Views/PopoverListView.hpp"

namespace quorvane {

PopoverListView::PopoverListView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {}

}  // namespace quorvane
