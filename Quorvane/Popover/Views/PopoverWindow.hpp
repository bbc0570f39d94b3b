#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>

namespace quorvane {

// Where the popover goes. Under the tray icon, centred on it (above it when
// the icon is in the lower half of its screen); without the icon's place,
// under the pointer for a click on the icon, else 8 px inside the top-right
// corner of the pointer's screen. Always inside `available`, the screen's
// area without panels.
QPoint popoverPosition(QSize size, const QRect& trayIcon, const QRect& available,
                       const std::optional<QPoint>& clickPointer, const QRect& screen);

// The popover: a frameless top-level tool window of fixed size that stays on
// top and bypasses the window manager (override-redirect on X11: it is placed
// exactly, has no taskbar entry, and takes the keyboard focus when activated).
// It is no Qt::Popup: a popup's grab would close it when another window of
// ours appears, would swallow the click outside, and needs a parent on Wayland.
class PopoverWindow final : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kSize{400, 560};

    PopoverWindow();

    // The content; the window takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // Asked before a close; false keeps the window open.
    std::function<bool()> shouldClose;
    std::function<void()> didShow;
    std::function<void()> didClose;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* content_ = nullptr;
};

}  // namespace quorvane
