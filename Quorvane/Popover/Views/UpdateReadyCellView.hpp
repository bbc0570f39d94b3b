#pragma once

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PerTurnUpdate.hpp"
#include "Popover/Views/PopoverBanner.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The banner announcing an update that is ready: a click installs it and
// closes the popover; the close mark hides it for that version only.
class UpdateReadyCellView final : public PopoverBanner {
    Q_OBJECT
  public:
    UpdateReadyCellView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

    // "Update to 2.1 ready — click to install and relaunch", or without a
    // version "Update ready — click to install and relaunch".
    static QString message(const std::optional<std::string>& version);

  protected:
    void tap() override;
    void dismiss() override;

  private:
    PopoverViewModel& model_;
    PerTurnUpdate apply_;
    Subscription versionWatch_;
};

}  // namespace quorvane
