#pragma once

#include <QObject>

#include <functional>

class QKeyEvent;

namespace quorvane {

// Ctrl+Q, the tray menu's "Quit Quorvane" shortcut, from every window of
// ours: the popover (its search field included), the tray menu, Settings.
// Qt fires a menu item's shortcut only where that menu is the active window,
// so the application watches its own key presses for it instead; keys that
// go to other applications are never seen (no global grab).
class QuitShortcut final : public QObject {
  public:
    // What "Quit Quorvane" runs: the event loop ends with status 0.
    static void quitApplication();
    static bool matches(const QKeyEvent& event);

    // Installs itself on the application; `quit` runs on each press.
    explicit QuitShortcut(std::function<void()> quit = quitApplication);
    ~QuitShortcut() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<void()> quit_;
};

}  // namespace quorvane
