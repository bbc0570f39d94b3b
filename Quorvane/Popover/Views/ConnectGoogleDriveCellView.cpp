/*
 * Provides a banner that invites cloud sync, built on PopoverBanner with one amber style for light
 * and one for dark appearance. A click asks the model's extension-options opener to open the
 * welcome page and then closes the popover through a weak handle on the model. The close mark
 * forwards to the model's dismissConnectCell.
 */
#include "Popover/Views/ConnectGoogleDriveCellView.hpp"

namespace quorvane {
namespace {

// Each appearance gets a triple of colours, and the close mark gets its own tooltip.
BannerStyle connectStyle() {
    BannerStyle style;
    style.symbol = "exclamationmark.circle";
    style.light = {QColor::fromRgbF(0.98F, 0.94F, 0.88F), QColor::fromRgbF(0.82F, 0.63F, 0.38F),
                   QColor::fromRgbF(0.72F, 0.52F, 0.28F)};
    style.dark = {QColor::fromRgbF(0.22F, 0.16F, 0.10F), QColor::fromRgbF(0.78F, 0.60F, 0.36F),
                  QColor::fromRgbF(0.90F, 0.70F, 0.42F)};
    style.closeToolTip = ConnectGoogleDriveCellView::tr("Dismiss until you connect");
    return style;
}

}  // namespace

ConnectGoogleDriveCellView::ConnectGoogleDriveCellView(PopoverViewModel& model, PopoverViewContext&,
                                                       QWidget* parent)
    : PopoverBanner(connectStyle(), parent), model_(model) {
    setText(tr("Click here to sync bookmarks via Google Drive"));
}

void ConnectGoogleDriveCellView::tap() {
    ExtensionOptionsOpening* options = model_.extensionOptions();
    // Without an extension-options opener the click does nothing, and the popover stays open.
    if (options == nullptr) {
        return;
    }
    // The flow ends later, on the main queue; the model may be gone by then.
    options->open(kWelcomeHash, [weak = model_.weak_from_this()] {
        if (auto model = weak.lock()) {
            model->requestClosePopover();
        }
    });
}

void ConnectGoogleDriveCellView::dismiss() {
    model_.dismissConnectCell();
}

}  // namespace quorvane
