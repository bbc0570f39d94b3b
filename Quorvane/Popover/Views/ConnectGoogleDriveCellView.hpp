#pragma once

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverBanner.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The banner inviting the user to turn on the extension's cloud
// synchronisation: a click opens the extension's welcome page and closes the
// popover; the close mark hides it, across launches, until the cloud is
// connected.
class ConnectGoogleDriveCellView final : public PopoverBanner {
    Q_OBJECT
  public:
    static constexpr const char* kWelcomeHash = "welcome";

    ConnectGoogleDriveCellView(PopoverViewModel& model, PopoverViewContext& context,
                               QWidget* parent = nullptr);

  protected:
    void tap() override;
    void dismiss() override;

  private:
    PopoverViewModel& model_;
};

}  // namespace quorvane
