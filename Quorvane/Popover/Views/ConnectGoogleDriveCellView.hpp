#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The banner inviting the user to turn on the extension's cloud synchronisation.
class ConnectGoogleDriveCellView final : public QWidget {
    Q_OBJECT
  public:
    ConnectGoogleDriveCellView(PopoverViewModel& model, PopoverViewContext& context,
                               QWidget* parent = nullptr);

  private:
    PopoverViewModel& model_;
    PopoverViewContext& context_;
};

}  // namespace quorvane
