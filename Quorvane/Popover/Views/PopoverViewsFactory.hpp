#pragma once

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The popover's real parts over its model: the top bar, the folder-selector
// bar, the list or an empty state, and the two banners.
class PopoverViewsFactory final : public PopoverContentFactory {
  public:
    explicit PopoverViewsFactory(PopoverViewModel& model) : model_(model) {}

    QWidget* make(PopoverSlot slot, PopoverViewContext& context) override;

  private:
    PopoverViewModel& model_;
};

}  // namespace quorvane
