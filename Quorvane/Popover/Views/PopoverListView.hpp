#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The scrolling list of rows of the model's current list mode.
class PopoverListView final : public QWidget {
    Q_OBJECT
  public:
    PopoverListView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
};

}  // namespace quorvane
