#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Log.hpp"
#include "Popover/MenuBarControlling.hpp"
#include "Popover/MenuBarViewModel.hpp"
#include "Popover/Views/GlobalClickMonitor.hpp"
#include "Popover/Views/PopoverWindow.hpp"
#include "Popover/Views/StatusItem.hpp"

class QLineEdit;

namespace quorvane {

// Owns the tray icon, the popover window, the icon's menu and the two monitors
// that live while the popover is shown (presses anywhere on the screen, and the
// popover's own key presses, which may move the focus into the search field),
// and the open/close state machine with its timing rules.
class MenuBarController final : public QObject, public MenuBarControlling {
    Q_OBJECT
  public:
    using OpenExtensionOptions =
        std::function<void(const std::string& hash, std::function<void()> completion)>;

    struct Environment {
        // None: the desktop has no tray; the popover is still reached by the
        // hot key and the desktop search.
        std::unique_ptr<StatusItem> statusItem;
        std::unique_ptr<GlobalClickMonitor> clickMonitor;
        Clock* clock = &Clock::system();
        std::function<bool()> isApplicationActive;
        std::function<QPoint()> pointer;
        std::function<Qt::KeyboardModifiers()> modifiers;
        // The extension's options flow; none until the shell provides it.
        OpenExtensionOptions openExtensionOptions;
        // Whether to follow the application's focus window and activation
        // state (tests drive the handlers themselves).
        bool observeApplication = true;
    };

    // The environment of the running application: the tray icon, XInput2
    // presses, the application's own activation state, pointer and modifiers.
    static Environment systemEnvironment(OpenExtensionOptions openExtensionOptions);

    static constexpr double kOwnClickReopenGuard = 0.15;
    // What the log reports as the activation policy: an accessory without a
    // taskbar entry.
    static constexpr long kActivationPolicy = 1;

    MenuBarController(MenuBarViewModel& model, Environment environment, QWidget* content = nullptr);
    ~MenuBarController() override;

    void toggle() override;
    void showPopover(const std::optional<std::string>& folderId) override;

    // The close action handed to the model and the views; it does nothing once
    // the controller is gone, and nothing while the popover is hidden.
    std::function<void()> closeAction();

    // Inputs, public so that tests can drive them without a tray host or an X server.
    void statusItemActivated(StatusItem::Activation activation);
    void openPopoverFromMenu();
    void openMacSettingsFromMenu();
    void openExtensionSettingsFromMenu();
    void closeOnOutsideClick(QPoint globalPosition);
    void applicationStateChanged(Qt::ApplicationState state);
    void focusWindowChanged(QWindow* window);

    // A fresh menu for the tray icon.
    std::unique_ptr<QMenu> makeStatusMenu();

    PopoverWindow& window() { return *window_; }
    bool isShown() const;
    bool hasGlobalClickMonitor() const { return clickMonitorInstalled_; }
    bool hasKeyRedirectMonitor() const { return keyMonitor_ != nullptr; }
    // The popover's search field: the first editable line edit, depth first.
    QLineEdit* findSearchField();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void performClose(const char* reason);
    void activateApplication();
    void presentPopover(bool activate);
    void popoverDidShow();
    bool popoverShouldClose();
    void popoverDidClose();
    bool isCursorOverStatusItem() const;
    void removeGlobalClickMonitor();
    void removeKeyRedirectMonitor();
    void redirectKeyToSearch(const class QKeyEvent& event);
    void rebuildMenu(QMenu& menu);
    QRect trayGeometry() const;

    Logger logger_{"MenuBarController"};
    MenuBarViewModel& model_;
    Environment environment_;
    std::unique_ptr<PopoverWindow> window_;
    std::unique_ptr<QMenu> contextMenu_;
    std::unique_ptr<QMenu> pointerMenu_;
    bool clickMonitorInstalled_ = false;
    QPointer<QWindow> keyMonitor_;
    QPointer<QLineEdit> cachedSearchField_;
    QPointer<QWindow> cachedSearchFieldWindow_;
    bool skipNextInitialFocusReset_ = false;
    bool cursorWasOverStatusItemAtClose_ = false;
    std::optional<Clock::MonotonicTime> lastPopoverCloseAt_;
    // Set while a tray click is being handled: the own-click guard applies to it.
    bool handlingLeftClick_ = false;
    // Set while the popover is shown after we activated it, until another
    // application takes over.
    bool activatedByUs_ = false;
    std::optional<QPoint> lastActivationPointer_;
    const char* closeReason_ = nullptr;
    QPointer<QWindow> keyWindow_;
};

}  // namespace quorvane
