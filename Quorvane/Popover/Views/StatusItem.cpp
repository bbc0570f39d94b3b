/*
 * Shows the logo in the tray through QSystemTrayIcon. Qt's activation reasons are translated into
 * StatusItem::Activation values and passed to the single handler set by onActivated. The context
 * menu and the on-screen geometry pass straight through to the Qt icon.
 */
#include "Popover/Views/StatusItem.hpp"

#include <QSystemTrayIcon>

#include "Popover/Views/LogoIcon.hpp"

namespace quorvane {

SystemTrayStatusItem::SystemTrayStatusItem() : icon_(std::make_unique<QSystemTrayIcon>(logoIcon())) {
    icon_->setToolTip(QStringLiteral("Quorvane"));
    // The icon is the connection's context object, so the connection ends when `icon_` is
    // destroyed together with this object.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Activations that arrive before onActivated has set a handler are
                         // dropped.
                         if (!handler_) {
                             return;
                         }
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 handler_(Activation::Trigger);
                                 break;
                             case QSystemTrayIcon::DoubleClick:
                                 handler_(Activation::DoubleClick);
                                 break;
                             case QSystemTrayIcon::Context:
                                 handler_(Activation::Context);
                                 break;
                             case QSystemTrayIcon::MiddleClick:
                                 handler_(Activation::Middle);
                                 break;
                             // Any other reason Qt reports reaches the handler as Unknown.
                             default:
                                 handler_(Activation::Unknown);
                                 break;
                         }
                     });
    // The icon is shown as soon as it is built.
    icon_->show();
}

SystemTrayStatusItem::~SystemTrayStatusItem() = default;

void SystemTrayStatusItem::onActivated(std::function<void(Activation)> handler) {
    // A new handler replaces the earlier one; only one is kept.
    handler_ = std::move(handler);
}

void SystemTrayStatusItem::setContextMenu(QMenu* menu) {
    icon_->setContextMenu(menu);
}

// The geometry may be an empty rectangle; popoverGeometry then falls back to the top-right corner.
QRect SystemTrayStatusItem::geometry() const {
    return icon_->geometry();
}

}  // namespace quorvane
