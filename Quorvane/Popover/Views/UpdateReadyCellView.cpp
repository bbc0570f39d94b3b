/*
 * Builds the update banner from a fixed style with a down-arrow symbol and separate light and dark
 * colour sets. Its text tracks model_.updateReadyVersion: a change arms apply_, which sets the
 * message again. Tapping runs the install action when the model has one. Dismissing is left
 * entirely to the model.
 */
#include "Popover/Views/UpdateReadyCellView.hpp"

namespace quorvane {
namespace {

BannerStyle updateStyle() {
    BannerStyle style;
    style.symbol = "arrow.down.circle";
    style.light = {QColor::fromRgbF(0.9F, 0.94F, 0.99F), QColor::fromRgbF(0.45F, 0.62F, 0.84F),
                   QColor::fromRgbF(0.2F, 0.44F, 0.75F)};
    style.dark = {QColor::fromRgbF(0.1F, 0.16F, 0.24F), QColor::fromRgbF(0.38F, 0.58F, 0.82F),
                  QColor::fromRgbF(0.52F, 0.72F, 0.95F)};
    style.closeToolTip = UpdateReadyCellView::tr("Dismiss for this version");
    return style;
}

}  // namespace

UpdateReadyCellView::UpdateReadyCellView(PopoverViewModel& model, PopoverViewContext&, QWidget* parent)
    : PopoverBanner(updateStyle(), parent),
      model_(model),
      apply_(this, [this] { setText(message(*model_.updateReadyVersion)); }) {
    // The text is set once here because apply_ only runs after the subscription below arms it.
    setText(message(*model_.updateReadyVersion));
    versionWatch_ = model_.updateReadyVersion.subscribe([this](const auto&) { apply_.arm(); });
}

QString UpdateReadyCellView::message(const std::optional<std::string>& version) {
    // The message is not translated: it names the version as the updater does.
    if (!version) {
        // With no version, the message simply leaves the version out.
        return QStringLiteral("Update ready \u2014 click to install and relaunch");
    }
    return QStringLiteral("Update to ") + QString::fromStdString(*version) +
           QStringLiteral(" ready \u2014 click to install and relaunch");
}

void UpdateReadyCellView::tap() {
    // The install action may be empty. The popover is asked to close whether or not an install
    // ran.
    if (const auto& install = model_.installUpdateAction()) {
        install();
    }
    model_.requestClosePopover();
}

void UpdateReadyCellView::dismiss() {
    model_.dismissUpdateBanner();
}

}  // namespace quorvane
