#include "Popover/Views/UpdateReadyCellView.hpp"

namespace quorvane {

UpdateReadyCellView::UpdateReadyCellView(PopoverViewModel& model, PopoverViewContext& context,
                                         QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {}

}  // namespace quorvane
