#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The banner announcing an update that is ready to install.
class UpdateReadyCellView final : public QWidget {
    Q_OBJECT
  public:
    UpdateReadyCellView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
};

}  // namespace quorvane
