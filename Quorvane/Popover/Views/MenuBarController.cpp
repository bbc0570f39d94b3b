/*
 * Drives the tray popover. A tray activation, a menu entry or a call through MenuBarControlling
 * ends in toggle(), showPopover() or performClose(), and the popover window answers through its
 * shouldClose, didShow and didClose callbacks. presentPopover() places and shows the window next
 * to the icon. popoverDidShow() then starts the screen-wide click monitor and puts the key filter
 * on the window's handle; popoverDidClose() removes both and records when the popover closed and
 * whether the pointer was over the icon. That record lets toggle() ignore a tray click that the
 * click monitor has already turned into a close, and the flags activatedByUs_, handlingLeftClick_
 * and closeReason_ are set only around the calls that read them.
 */
#include "Popover/Views/MenuBarController.hpp"

#include <execinfo.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdlib>

#include "Popover/ExtensionOptionsOpening.hpp"
#include "Popover/Views/KeyRedirectPolicy.hpp"
#include "Popover/Views/QuitShortcut.hpp"
#include "Storage/MainThreadActivity.hpp"

namespace quorvane {
namespace {

// The pointer box that stands for the icon when the tray host does not say
// where the icon is (a StatusNotifierItem host).
constexpr int kIconBox = 24;

// A square of kIconBox (24) centred on the pointer: a pointer at (100, 10) gives a 24 by 24 rect
// whose top left is (88, -2).
QRect iconBoxAround(QPoint pointer) {
    return {pointer - QPoint(kIconBox / 2, kIconBox / 2), QSize(kIconBox, kIconBox)};
}

// Names a window for the logs: the class of the top-level widget that owns this handle, else the
// QWindow's own class, else "nil" for no window.
std::string windowClassName(QWindow* window) {
    if (window == nullptr) {
        return "nil";
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window) {
            return widget->metaObject()->className();
        }
    }
    return window->metaObject()->className();
}

// Fills a nine-slot frame buffer with backtrace() and joins the symbol strings with " | ". If
// backtrace_symbols returns null, the loop does not run and the result is empty. The single block
// it returns is released with std::free.
std::string callStack() {
    void* frames[9];
    const int count = ::backtrace(frames, 9);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string joined;
    // Skip this function's own frame; keep up to eight.
    for (int i = 1; i < count && symbols != nullptr; ++i) {
        if (!joined.empty()) {
            joined += " | ";
        }
        joined += symbols[i];
    }
    std::free(symbols);
    return joined;
}

// Depth first: each child is tested before its own children, so the first editable QLineEdit in
// child order wins. A read-only line edit is passed over, but its children are still searched.
QLineEdit* findEditableLineEdit(const QObject& parent) {
    for (QObject* child : parent.children()) {
        if (auto* field = qobject_cast<QLineEdit*>(child); field != nullptr && !field->isReadOnly()) {
            return field;
        }
        if (QLineEdit* found = findEditableLineEdit(*child)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

// No status item is created under Qt's offscreen and minimal platform plugins, so the controller
// then runs without a tray. The application counts as active when Qt reports it active or when any
// of its windows holds the focus.
MenuBarController::Environment MenuBarController::systemEnvironment(
    OpenExtensionOptions openExtensionOptions) {
    Environment environment;
    if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
        QGuiApplication::platformName() != QLatin1String("minimal")) {
        environment.statusItem = std::make_unique<SystemTrayStatusItem>();
    }
    environment.clickMonitor = makeSystemClickMonitor();
    environment.isApplicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive ||
               QGuiApplication::focusWindow() != nullptr;
    };
    environment.pointer = [] { return QCursor::pos(); };
    environment.modifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    environment.openExtensionOptions = std::move(openExtensionOptions);
    return environment;
}

// Each missing hook gets a default (the system click monitor, never active, the cursor position,
// no modifiers), because the handlers call these hooks without checking them.
MenuBarController::MenuBarController(MenuBarViewModel& model, Environment environment, QWidget* content)
    : model_(model), environment_(std::move(environment)), window_(std::make_unique<PopoverWindow>()) {
    if (!environment_.clickMonitor) {
        environment_.clickMonitor = makeSystemClickMonitor();
    }
    if (!environment_.isApplicationActive) {
        environment_.isApplicationActive = [] { return false; };
    }
    if (!environment_.pointer) {
        environment_.pointer = [] { return QCursor::pos(); };
    }
    if (!environment_.modifiers) {
        environment_.modifiers = [] { return Qt::KeyboardModifiers(); };
    }

    // These capture this raw; they stay harmless only because the destructor clears all three
    // before window_ is destroyed.
    window_->shouldClose = [this] { return popoverShouldClose(); };
    window_->didShow = [this] { popoverDidShow(); };
    window_->didClose = [this] { popoverDidClose(); };
    if (content != nullptr) {
        window_->setContent(content);
    }

    if (environment_.statusItem) {
        environment_.statusItem->onActivated(
            [this](StatusItem::Activation activation) { statusItemActivated(activation); });
        // The tray host shows this menu itself on a context click; it is
        // refilled each time it opens.
        contextMenu_ = std::make_unique<QMenu>();
        connect(contextMenu_.get(), &QMenu::aboutToShow, this, [this] { rebuildMenu(*contextMenu_); });
        // Filled once now as well, so the host has entries before the first aboutToShow.
        rebuildMenu(*contextMenu_);
        environment_.statusItem->setContextMenu(contextMenu_.get());
    }

    // The model gets the weak close action, so it may outlive the controller.
    model_.setClosePopover(closeAction());

    if (environment_.observeApplication) {
        // Losing the application's active state closes the popover through
        // applicationStateChanged; focus changes are only logged.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &MenuBarController::focusWindowChanged);
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                &MenuBarController::applicationStateChanged);
    }
}

// The model's close action holds the controller weakly and needs no reset; the
// model may be gone already.
MenuBarController::~MenuBarController() {
    // Stops the click monitor and detaches the key filter before the window is torn down, so
    // neither keeps running for a controller that is going away.
    removeGlobalClickMonitor();
    removeKeyRedirectMonitor();
    // Hiding the window while it is destroyed must not reach this half-gone controller.
    window_->shouldClose = nullptr;
    window_->didShow = nullptr;
    window_->didClose = nullptr;
}

// The QPointer turns null when the controller is destroyed, and that is what makes later calls do
// nothing.
std::function<void()> MenuBarController::closeAction() {
    QPointer<MenuBarController> self(this);
    return [self] {
        if (self) {
            self->performClose("closePopover");
        }
    };
}

bool MenuBarController::isShown() const {
    return window_->isVisible();
}

// An empty rect when there is no status item. The host may also report an empty or invalid rect;
// callers treat both as an unknown icon position.
QRect MenuBarController::trayGeometry() const {
    return environment_.statusItem ? environment_.statusItem->geometry() : QRect();
}

// Trigger with Control held pops the menu up at the pointer instead of toggling. pointerMenu_
// keeps that menu alive while it is open and is replaced by the next one. Trigger and DoubleClick
// record the pointer, which stands in for the icon when the host gives no geometry.
// handlingLeftClick_ is set only for the duration of toggle(), so the own-click guard and the
// pointer box apply to this click alone. Any other activation toggles without that flag.
void MenuBarController::statusItemActivated(StatusItem::Activation activation) {
    switch (activation) {
        case StatusItem::Activation::Context:
            // The host pops the context menu up by itself.
            return;
        case StatusItem::Activation::Trigger:
        case StatusItem::Activation::DoubleClick: {
            lastActivationPointer_ = environment_.pointer();
            if (activation == StatusItem::Activation::Trigger &&
                environment_.modifiers().testFlag(Qt::ControlModifier)) {
                pointerMenu_ = makeStatusMenu();
                pointerMenu_->popup(*lastActivationPointer_);
                return;
            }
            handlingLeftClick_ = true;
            toggle();
            handlingLeftClick_ = false;
            return;
        }
        default:
            toggle();
            return;
    }
}

void MenuBarController::toggle() {
    logger_.info("toggle() called: popover.isShown={}, activationPolicy={}", isShown(), kActivationPolicy);
    model_.refreshUpdateReadyVersion();
    if (isShown()) {
        // The activation we asked for counts at once: X delivers the hot key
        // to our filter before Qt has handled the focus it gave us.
        if (environment_.isApplicationActive() || activatedByUs_) {
            logger_.info("popover.performClose() being called (toggle close)");
            performClose("toggle");
        } else {
            logger_.info("popover is shown but Quorvane not active — activating + making key");
            // Shown, but another application has the focus: this press brings the popover forward
            // instead of closing it.
            activateApplication();
        }
        return;
    }
    // Own-click guard. It applies only to a tray click, only if the pointer was over the icon at
    // the last close, and only within kOwnClickReopenGuard (0.15 s) of that close. Example: a
    // close at 10.00 s and a click at 10.08 s gives 0.08, so the show is dropped; a click at 10.20
    // s opens the popover. The flag is cleared, so a second quick click does open it. A negative
    // elapsed time never suppresses the show.
    if (handlingLeftClick_ && cursorWasOverStatusItemAtClose_ && lastPopoverCloseAt_) {
        const double elapsed =
            std::chrono::duration<double>(environment_.clock->monotonicNow() - *lastPopoverCloseAt_).count();
        if (elapsed >= 0 && elapsed < kOwnClickReopenGuard) {
            cursorWasOverStatusItemAtClose_ = false;
            logger_.info("show suppressed — this click is what closed the popover (own-click reopen guard)");
            return;
        }
    }
    logger_.info("popover.show() being called from toggle()");
    MainThreadActivityScope activity("popoverShow");
    presentPopover(true);
}

// Activation acts only when the popover is already shown, but navigation happens either way. A
// folder id makes popoverDidShow leave the focus alone for this one opening instead of moving it
// to the search field.
void MenuBarController::showPopover(const std::optional<std::string>& folderId) {
    activateApplication();
    model_.refreshUpdateReadyVersion();
    if (folderId) {
        model_.navigate(*folderId);
    }
    if (isShown()) {
        return;
    }
    if (folderId) {
        skipNextInitialFocusReset_ = true;
    }
    presentPopover(true);
}

// Does nothing while the popover is hidden. activatedByUs_ lets toggle() treat the popover as ours
// before the focus change arrives.
void MenuBarController::activateApplication() {
    if (isShown()) {
        window_->raise();
        window_->activateWindow();
        activatedByUs_ = true;
    }
}

void MenuBarController::presentPopover(bool activate) {
    // Where the icon is: as the tray host says, else the box around the
    // pointer that clicked it (a host that does not say), else unknown.
    QRect icon = trayGeometry();
    // The pointer box is used only during a tray click. A hot-key opening with no tray geometry
    // therefore passes an empty icon rect on, and the screen is then chosen from the pointer.
    if ((!icon.isValid() || icon.isEmpty()) && handlingLeftClick_ && lastActivationPointer_) {
        icon = iconBoxAround(*lastActivationPointer_);
    }
    const bool iconKnown = icon.isValid() && !icon.isEmpty();
    QScreen* screen = QGuiApplication::screenAt(iconKnown ? icon.center() : environment_.pointer());
    // Falls back to the primary screen; with no screen at all the window is shown without being
    // placed.
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        window_->place(popoverGeometry(PopoverWindow::kSize, icon, screen->availableGeometry()));
    }
    // With activate false the window appears without taking the focus; openMacSettingsFromMenu
    // uses this. activatedByUs_ mirrors the request.
    window_->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    window_->show();
    if (activate) {
        window_->raise();
        window_->activateWindow();
    }
    activatedByUs_ = activate;
}

void MenuBarController::performClose(const char* reason) {
    // Several closers may act on one click; only the first finds the popover shown.
    if (!isShown()) {
        return;
    }
    // closeReason_ is set only across close(), so callbacks run during the close can log why it
    // happened; at any other time it is null and logs as nil.
    closeReason_ = reason;
    window_->close();
    closeReason_ = nullptr;
}

// On every showing, the focus moves to search unless showPopover asked to keep it, and the model
// then reasserts the focus. Both monitors are guarded by their own state, so a repeated didShow
// never adds either one twice. The key filter is skipped while the window has no native handle.
void MenuBarController::popoverDidShow() {
    cursorWasOverStatusItemAtClose_ = false;
    if (skipNextInitialFocusReset_) {
        skipNextInitialFocusReset_ = false;
    } else if (!model_.isFocusOnSearch()) {
        model_.focusSearch();
    }
    model_.reassertFocus();

    if (!clickMonitorInstalled_) {
        QPointer<MenuBarController> self(this);
        // The callback holds a QPointer, so a press delivered after the controller is gone is
        // dropped.
        environment_.clickMonitor->start([self](QPoint position) {
            if (self) {
                self->closeOnOutsideClick(position);
            }
        });
        clickMonitorInstalled_ = true;
    }
    if (keyMonitor_ == nullptr && window_->windowHandle() != nullptr) {
        keyMonitor_ = window_->windowHandle();
        keyMonitor_->installEventFilter(this);
    }

    QWindow* focused = QGuiApplication::focusWindow();
    QWidget* responder = window_->focusWidget();
    logger_.info(
        "popover did show — NSApp.isActive={}, keyWindow={}, popoverWindow.isKeyWindow={}, firstResponder={}",
        environment_.isApplicationActive(), windowClassName(focused),
        focused != nullptr && focused == window_->windowHandle(),
        responder != nullptr ? responder->metaObject()->className() : "nil");
}

// Never vetoes the close; it only logs the focus state, the close reason and the calling stack.
bool MenuBarController::popoverShouldClose() {
    logger_.info("popoverShouldClose — NSApp.isActive={}, keyWindow={}, currentEvent={}",
                 environment_.isApplicationActive(), windowClassName(QGuiApplication::focusWindow()),
                 closeReason_ != nullptr ? closeReason_ : "nil");
    logger_.info("popoverShouldClose stack: {}", callStack());
    return true;
}

// Records what the own-click guard needs: the close time, and whether the pointer is over the icon
// right now, as it is when a click on the icon caused the close. Both monitors are removed, so
// presses made while the popover is hidden are not seen.
void MenuBarController::popoverDidClose() {
    activatedByUs_ = false;
    lastPopoverCloseAt_ = environment_.clock->monotonicNow();
    cursorWasOverStatusItemAtClose_ = isCursorOverStatusItem();
    skipNextInitialFocusReset_ = false;
    removeGlobalClickMonitor();
    removeKeyRedirectMonitor();
    logger_.info("popover did close, reason={}", closeReason_ != nullptr ? closeReason_ : "nil");
}

// Uses the host's icon rect when valid, else the 24-pixel box around the last tray click, else
// false. Example: a last click at (100, 10) gives x 88..111 and y -2..21, so a pointer now at
// (110, 0) counts as over the icon.
bool MenuBarController::isCursorOverStatusItem() const {
    const QPoint pointer = environment_.pointer();
    const QRect tray = trayGeometry();
    if (tray.isValid() && !tray.isEmpty()) {
        return tray.contains(pointer);
    }
    if (lastActivationPointer_) {
        return iconBoxAround(*lastActivationPointer_).contains(pointer);
    }
    return false;
}

void MenuBarController::removeGlobalClickMonitor() {
    if (clickMonitorInstalled_) {
        environment_.clickMonitor->stop();
        clickMonitorInstalled_ = false;
    }
}

// Also drops the cached search field, so the next showing searches the widget tree again.
void MenuBarController::removeKeyRedirectMonitor() {
    if (keyMonitor_ != nullptr) {
        keyMonitor_->removeEventFilter(this);
        keyMonitor_ = nullptr;
    }
    cachedSearchField_ = nullptr;
    cachedSearchFieldWindow_ = nullptr;
}

void MenuBarController::closeOnOutsideClick(QPoint globalPosition) {
    // Frame geometry includes the window frame, so a press on the frame counts as inside; while
    // the popover is hidden, presses do nothing.
    if (isShown() && !window_->frameGeometry().contains(globalPosition)) {
        performClose("outsideClick");
    }
}

// Any state other than active closes the popover and clears activatedByUs_.
void MenuBarController::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
        logger_.info("NSApp didBecomeActive");
        return;
    }
    logger_.info("NSApp didResignActive");
    activatedByUs_ = false;
    performClose("resignActive");
}

// Only logs focus moves and remembers the current focus window. keyWindow_ is a QPointer, so a
// destroyed window reads as null and does not log a resign.
void MenuBarController::focusWindowChanged(QWindow* window) {
    if (keyWindow_ != nullptr && keyWindow_ != window) {
        logger_.info("window did resign key: {}", windowClassName(keyWindow_));
    }
    if (window != nullptr) {
        logger_.info("window did become key: {}", windowClassName(window));
    }
    keyWindow_ = window;
}

bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
    // Watching the popover's own window sees its key presses before Qt picks
    // the receiver, so moving the focus here delivers the press to the field.
    // The press is never consumed.
    if (watched == keyMonitor_ && event->type() == QEvent::KeyPress) {
        redirectKeyToSearch(*static_cast<QKeyEvent*>(event));
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarController::redirectKeyToSearch(const QKeyEvent& event) {
    // KeyRedirectPolicy decides from the search focus, modifiers, key and text whether this press
    // stays where it is. Otherwise the focus moves to the visible search field, unless the field
    // already has it.
    if (KeyRedirectPolicy::shouldSkipRedirect(model_.isFocusOnSearch(), event.modifiers(), event.key(),
                                              event.text())) {
        return;
    }
    QLineEdit* field = findSearchField();
    if (field == nullptr || field->hasFocus() || !field->isVisible()) {
        return;
    }
    field->setFocus(Qt::OtherFocusReason);
    // The press adds to the query instead of replacing it.
    field->deselect();
    field->end(false);
}

QLineEdit* MenuBarController::findSearchField() {
    // The cache is reused while the field still exists and still sits under the same window
    // handle. If either has changed, the tree is searched again and the result is cached with its
    // current handle. A miss leaves the cache empty, so the next call searches again.
    if (cachedSearchField_ != nullptr && cachedSearchFieldWindow_ != nullptr &&
        cachedSearchField_->window()->windowHandle() == cachedSearchFieldWindow_) {
        return cachedSearchField_;
    }
    cachedSearchField_ = nullptr;
    cachedSearchFieldWindow_ = nullptr;
    QLineEdit* field = findEditableLineEdit(*window_);
    if (field != nullptr) {
        cachedSearchField_ = field;
        cachedSearchFieldWindow_ = field->window()->windowHandle();
    }
    return field;
}

std::unique_ptr<QMenu> MenuBarController::makeStatusMenu() {
    auto menu = std::make_unique<QMenu>();
    rebuildMenu(*menu);
    return menu;
}

void MenuBarController::rebuildMenu(QMenu& menu) {
    // Cleared first because the same context menu is refilled on every aboutToShow.
    menu.clear();
    menu.addAction(tr("Open Quorvane"), this, &MenuBarController::openPopoverFromMenu);
    menu.addAction(tr("Quorvane Mac Settings"), this, &MenuBarController::openMacSettingsFromMenu);
    menu.addAction(tr("Quorvane Safari Settings"), this, &MenuBarController::openExtensionSettingsFromMenu);
    menu.addSeparator();
    // Its shortcut works from every window of ours through QuitShortcut.
    QAction* quit = menu.addAction(tr("Quit Quorvane"), qApp, &QuitShortcut::quitApplication);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// Opens through toggle() so the usual show path runs. handlingLeftClick_ is false here, so the
// own-click guard cannot block it. When the popover is already shown, it is only brought forward.
void MenuBarController::openPopoverFromMenu() {
    if (!isShown()) {
        toggle();
        return;
    }
    activateApplication();
}

// Without a settings action from the model yet, the popover is shown without taking the focus. The
// action is then tried once more on the next event-loop turn; if it is still missing, only an
// error is logged.
void MenuBarController::openMacSettingsFromMenu() {
    activateApplication();
    if (auto action = model_.capturedSettingsAction()) {
        logger_.info("Quorvane Mac Settings: opening through the captured settings action");
        action();
        return;
    }
    logger_.info("Quorvane Mac Settings: action not captured yet — showing popover first to capture it");
    if (!isShown()) {
        presentPopover(false);
    }
    QTimer::singleShot(0, this, [this] {
        if (auto action = model_.capturedSettingsAction()) {
            logger_.info("Quorvane Mac Settings: using the action captured on first render");
            action();
        } else {
            logger_.error(
                "Quorvane Mac Settings: openSettings action still unavailable after rendering the popover — "
                "use "
                "the gear button");
        }
    });
}

void MenuBarController::openExtensionSettingsFromMenu() {
    // Without an options flow this only logs. Otherwise the flow gets the settings hash and the
    // weak close action as its completion.
    if (!environment_.openExtensionOptions) {
        logger_.info("The extension options flow is not available in this build yet");
        return;
    }
    environment_.openExtensionOptions(kExtensionSettingsHash, closeAction());
}

}  // namespace quorvane
