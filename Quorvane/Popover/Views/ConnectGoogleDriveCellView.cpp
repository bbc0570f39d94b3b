#include "Popover/Views/ConnectGoogleDriveCellView.hpp"

namespace quorvane {

ConnectGoogleDriveCellView::ConnectGoogleDriveCellView(PopoverViewModel& model, PopoverViewContext& context,
                                                       QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {}

}  // namespace quorvane
