#include "Popover/Views/EmptyStateView.hpp"

namespace quorvane {

EmptyStateView::EmptyStateView(PopoverViewModel& model, PopoverViewContext& context,
                               EmptyStateScenario scenario, QWidget* parent)
    : QWidget(parent), model_(model), context_(context), scenario_(std::move(scenario)) {}

}  // namespace quorvane
