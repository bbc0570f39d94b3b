/*
 * Turns stored shortcut texts into X11 key grabs on the root window and runs a registered handler
 * when a grabbed key is pressed. onKeyDown records an entry in entries_ and grabs it; setShortcut
 * and reset change the defaults store under kDefaultsPrefix and then regrab. regrab always
 * releases the old grab before resolving the text again through shortcut(), so each entry holds at
 * most one grab. nativeEventFilter matches incoming key events against those grabs and uses the
 * held and releasedAt fields of each grab to fire once per physical press.
 */
#include "App/Shell/GlobalShortcuts.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <xcb/xcb.h>

// Xlib last: its macros (None, KeyPress, Status) clash with Qt's names.
#include <X11/Xlib.h>

namespace quorvane {
namespace {

// Each shortcut is grabbed once per entry here, OR-ed onto its modifiers: Ctrl+Y becomes four
// grabs, namely Ctrl, Ctrl+Lock, Ctrl+Mod2 and Ctrl+Lock+Mod2.
constexpr std::uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                           XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The modifiers a shortcut may consist of; the others (locks, AltGr) are ignored.
constexpr std::uint16_t kShortcutModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// X error code a grab gets when another client already grabbed the same key and modifiers.
constexpr std::uint8_t kBadAccess = 10;

// Qt's X11 connection; nothing on other platforms (the offscreen platform
// offers the interface without a display).
QNativeInterface::QX11Application* x11Application() {
    // Both the display and the connection must exist, since keysym lookup needs the Xlib display
    // and grabbing needs the xcb connection.
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr && x11->display() != nullptr && x11->connection() != nullptr ? x11 : nullptr;
}

// Alt maps to Mod1 and Meta to Mod4; Ctrl+Shift gives CONTROL|SHIFT. Other Qt modifiers (such as
// Keypad) are dropped.
std::uint16_t x11Modifiers(Qt::KeyboardModifiers modifiers) {
    std::uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier) {
        mask |= XCB_MOD_MASK_SHIFT;
    }
    if (modifiers & Qt::ControlModifier) {
        mask |= XCB_MOD_MASK_CONTROL;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= XCB_MOD_MASK_1;
    }
    if (modifiers & Qt::MetaModifier) {
        mask |= XCB_MOD_MASK_4;
    }
    return mask;
}

// The key's X keysym from its portable name ("Y", "F5", "Space").
KeySym keysymFor(Qt::Key key) {
    // XStringToKeysym is case sensitive, so a name like "Space" that X spells in lower case only
    // resolves on the second try. NoSymbol means no key could be found.
    const QByteArray name = QKeySequence(key).toString(QKeySequence::PortableText).toLatin1();
    KeySym keysym = XStringToKeysym(name.constData());
    if (keysym == NoSymbol) {
        keysym = XStringToKeysym(name.toLower().constData());
    }
    return keysym;
}

}  // namespace

// Built once on first use and shared by every caller.
const GlobalShortcuts::Name& GlobalShortcuts::togglePopover() {
    static const Name name{"togglePopover", "Ctrl+Y"};
    return name;
}

// The filter is installed only when X11 is present at construction, and removed under the same
// flag.
GlobalShortcuts::GlobalShortcuts(UserDefaults& defaults) : defaults_(defaults) {
    x11_ = x11Application() != nullptr;
    if (x11_) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

// Releases every grab first. The application may already be gone at this point, so the filter is
// only removed while it still exists.
GlobalShortcuts::~GlobalShortcuts() {
    for (auto& [name, entry] : entries_) {
        ungrab(entry);
    }
    if (x11_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

// A second call for the same name replaces the handler and the default, then grabs again.
void GlobalShortcuts::onKeyDown(const Name& name, std::function<void()> handler) {
    Entry& entry = entries_[name.name];
    entry.defaultShortcut = name.defaultShortcut;
    entry.handler = std::move(handler);
    regrab(name.name);
}

// The lookup order is: stored text, then the registered default, then the built-in popover default
// (which works even before onKeyDown), else none.
std::optional<std::string> GlobalShortcuts::shortcut(const std::string& name) const {
    if (auto stored = defaults_.stringForKey(std::string(kDefaultsPrefix) + name)) {
        // An empty text is a shortcut the user cleared.
        return stored->empty() ? std::nullopt : std::optional<std::string>(*stored);
    }
    if (auto it = entries_.find(name); it != entries_.end()) {
        return it->second.defaultShortcut;
    }
    if (name == togglePopover().name) {
        return togglePopover().defaultShortcut;
    }
    return std::nullopt;
}

// A cleared shortcut is stored as an empty text, not removed, so that it overrides the default.
// The grab changes only for a name that has a handler.
void GlobalShortcuts::setShortcut(const std::string& name, const std::optional<std::string>& portableText) {
    defaults_.setString(std::string(kDefaultsPrefix) + name, portableText.value_or(""));
    regrab(name);
}

// Dropping the key lets shortcut() fall back to the default again.
void GlobalShortcuts::reset(const std::string& name) {
    defaults_.removeKey(std::string(kDefaultsPrefix) + name);
    regrab(name);
}

bool GlobalShortcuts::isGrabbed(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.grab.has_value();
}

// Releases all four lock variants. The grab record is dropped even when X11 is gone, so isGrabbed
// reports false.
void GlobalShortcuts::ungrab(Entry& entry) {
    if (!entry.grab) {
        return;
    }
    if (auto* x11 = x11Application()) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x11->connection())).data->root;
        for (std::uint16_t variant : kLockVariants) {
            xcb_ungrab_key(x11->connection(), entry.grab->keycode, root, entry.grab->modifiers | variant);
        }
        xcb_flush(x11->connection());
    }
    entry.grab.reset();
}

// Names without a handler keep no grab; their stored text is read again when onKeyDown registers
// them.
void GlobalShortcuts::regrab(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.handler) {
        return;
    }
    Entry& entry = it->second;
    ungrab(entry);
    const auto text = shortcut(name);
    if (!text) {
        logger_.info("The global hot key {} is cleared", name);
        return;
    }
    auto* x11 = x11Application();
    if (x11 == nullptr) {
        if (!unavailableLogged_) {
            unavailableLogged_ = true;
            logger_.info("Global hot keys are not available on the {} platform; {} is not registered",
                         QGuiApplication::platformName().toStdString(), name);
        }
        return;
    }
    const QKeySequence sequence =
        QKeySequence::fromString(QString::fromStdString(*text), QKeySequence::PortableText);
    if (sequence.isEmpty()) {
        logger_.error("The global hot key {} has an unreadable shortcut", name);
        return;
    }
    // Only the first chord counts: "Ctrl+K, Ctrl+L" grabs Ctrl+K.
    const QKeyCombination combination = sequence[0];
    const KeySym keysym = keysymFor(combination.key());
    // XKeysymToKeycode returns 0 for a keysym that no key on the current keyboard produces.
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(x11->display(), keysym);
    if (keycode == 0) {
        logger_.error("The global hot key {} ({}) has no key on this keyboard", name, *text);
        return;
    }
    const std::uint16_t modifiers = x11Modifiers(combination.keyboardModifiers());
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Each grab is checked with a round trip, so a refusal is known before the method returns. One
    // refused variant is enough to count the shortcut as taken.
    bool taken = false;
    for (std::uint16_t variant : kLockVariants) {
        auto cookie = xcb_grab_key_checked(connection, 1, root, modifiers | variant, keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            taken = taken || error->error_code == kBadAccess;
            free(error);
        }
    }
    // The grab is recorded before the check so that ungrab can release the variants that did
    // succeed.
    entry.grab = Grab{keycode, modifiers, false, 0};
    if (taken) {
        ungrab(entry);
        logger_.error(
            "The global hot key {} ({}) is already taken by another application; it is not registered", name,
            *text);
        return;
    }
    logger_.info("The global hot key {} is {}", name, *text);
}

// Only xcb events can carry key presses. Each event is passed on unchanged.
bool GlobalShortcuts::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client; masking it lets those count as key events
    // too.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
        return false;
    }
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Every entry is checked. Two entries on the same keycode with different modifiers are told
    // apart by the state check below.
    for (auto& [name, entry] : entries_) {
        if (!entry.grab || key->detail != entry.grab->keycode) {
            continue;
        }
        if (type == XCB_KEY_RELEASE) {
            // The modifiers may be let go first; the key's release ends the press.
            entry.grab->held = false;
            entry.grab->releasedAt = key->time;
            continue;
        }
        // Lock bits and AltGr are masked out, so CapsLock on still matches; extra real modifiers
        // such as Shift with Ctrl+Y do not.
        if ((key->state & kShortcutModifiers) != entry.grab->modifiers) {
            continue;
        }
        // A held key repeats its presses without releases in between (or, where
        // the repeat is not detectable, with a release of the same time).
        const bool repeat =
            entry.grab->held || (entry.grab->releasedAt != 0 && entry.grab->releasedAt == key->time);
        entry.grab->held = true;
        if (!repeat && entry.handler) {
            // The copy keeps the running function alive if the handler itself calls onKeyDown and
            // replaces entry.handler.
            auto handler = entry.handler;
            handler();
        }
    }
    // Qt still sees the press, so its notion of the last event time (which
    // activating the popover uses) stays current.
    return false;
}

}  // namespace quorvane
