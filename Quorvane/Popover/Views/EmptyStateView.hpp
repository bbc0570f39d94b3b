#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// What fills the content area when there is no list: loading, no data, a
// read failure, no access, or a search that found nothing.
class EmptyStateView final : public QWidget {
    Q_OBJECT
  public:
    EmptyStateView(PopoverViewModel& model, PopoverViewContext& context, EmptyStateScenario scenario,
                   QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
    EmptyStateScenario scenario_;
};

}  // namespace quorvane
