#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The strip of pills under the top bar: the origin bar (home and starred folders) or the breadcrumb bar.
class FolderSelectorBarView final : public QWidget {
    Q_OBJECT
  public:
    FolderSelectorBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
};

}  // namespace quorvane
