#include "Popover/Views/FolderSelectorBarView.hpp"

namespace quorvane {

FolderSelectorBarView::FolderSelectorBarView(PopoverViewModel& model, PopoverViewContext& context,
                                             QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {}

}  // namespace quorvane
