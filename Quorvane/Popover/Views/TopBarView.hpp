#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The popover's first row: the logo (home), the search field and the options gear.
class TopBarView final : public QWidget {
    Q_OBJECT
  public:
    TopBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
};

}  // namespace quorvane
