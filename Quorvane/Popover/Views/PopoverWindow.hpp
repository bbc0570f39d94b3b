#pragma once

#include <QRect>
#include <QWidget>

#include <functional>

namespace quorvane {

// Where the popover goes and how large it is, all inside `available` (the
// screen's area without panels). With the tray icon's place: beside the icon,
// never over it, on the side away from the screen edge the icon is nearest
// to (under an icon at the top, above one at the bottom, right of one at the
// left edge, left of one at the right edge), centred on the icon as far as
// the area allows. The wanted size holds wherever it fits; on a screen too
// small for it the popover is shortened (or narrowed) to the room on that
// side. Where that room is under `kMinimumPopoverSize` the opposite side is
// tried, then the two others; only when none has that much room does the
// popover cover the icon. Without the icon's place (an empty rectangle): 8 px
// inside the top-right corner, shortened likewise.
QRect popoverGeometry(QSize wanted, const QRect& icon, const QRect& available);

// The least room worth placing the popover in beside the icon (its bars, a
// few rows and a banner).
inline constexpr QSize kMinimumPopoverSize{240, 240};

// The popover: a frameless top-level tool window of fixed size that stays on
// top and bypasses the window manager (override-redirect on X11: it is placed
// exactly, has no taskbar entry, and takes the keyboard focus when activated).
// Such a window gets no shadow, so it draws its own 1 px edge in the
// popover's separator colour, around its content.
// It is no Qt::Popup: a popup's grab would close it when another window of
// ours appears, would swallow the click outside, and needs a parent on Wayland.
class PopoverWindow final : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kSize{400, 560};
    static constexpr int kEdgeWidth = 1;

    PopoverWindow();

    // Moves and sizes the window; its content follows the size.
    void place(const QRect& geometry);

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
    void paintEvent(QPaintEvent* event) override;

  private:
    QWidget* content_ = nullptr;
};

}  // namespace quorvane
