#pragma once

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace quorvane {

// The application's icon in the desktop's tray.
class StatusItem {
  public:
    enum class Activation { Trigger, DoubleClick, Context, Middle, Unknown };

    virtual ~StatusItem() = default;

    virtual void onActivated(std::function<void(Activation)> handler) = 0;
    // The menu the tray host shows on a context click.
    virtual void setContextMenu(QMenu* menu) = 0;
    // The icon's place on the screen; empty when the host does not say (no
    // host, or a StatusNotifierItem host).
    virtual QRect geometry() const = 0;
};

// The tray icon through QSystemTrayIcon: XEmbed or StatusNotifierItem, and a
// host that appears later is found by Qt.
class SystemTrayStatusItem final : public StatusItem {
  public:
    SystemTrayStatusItem();
    ~SystemTrayStatusItem() override;

    void onActivated(std::function<void(Activation)> handler) override;
    void setContextMenu(QMenu* menu) override;
    QRect geometry() const override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::function<void(Activation)> handler_;
};

}  // namespace quorvane
