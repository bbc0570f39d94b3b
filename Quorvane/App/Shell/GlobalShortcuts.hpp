#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "App/Settings/ShortcutStoring.hpp"
#include "Platform/Log.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// The application's global hot keys. On X11 each shortcut in effect is a key
// grab on the root window (with the CapsLock and NumLock variants, so those
// locks do not disable it), and its handler runs once per physical press.
// Elsewhere (Wayland, offscreen) nothing can be grabbed; that is logged once.
class GlobalShortcuts final : public ShortcutStoring, private QAbstractNativeEventFilter {
  public:
    struct Name {
        std::string name;
        std::string defaultShortcut;
    };
    // The popover's toggle: "togglePopover", Ctrl+Y unless the user chose another.
    static const Name& togglePopover();
    static constexpr std::string_view kDefaultsPrefix = "quorvane.hotKey.";

    explicit GlobalShortcuts(UserDefaults& defaults);
    ~GlobalShortcuts() override;
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Runs `handler` on each press of the name's shortcut, on the main thread.
    void onKeyDown(const Name& name, std::function<void()> handler);

    std::optional<std::string> shortcut(const std::string& name) const override;
    void setShortcut(const std::string& name, const std::optional<std::string>& portableText) override;
    void reset(const std::string& name) override;

    // Whether the name's shortcut is grabbed now (tests).
    bool isGrabbed(const std::string& name) const;

  private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
        bool held = false;
        std::uint32_t releasedAt = 0;
    };
    struct Entry {
        std::string defaultShortcut;
        std::function<void()> handler;
        std::optional<Grab> grab;
    };

    void regrab(const std::string& name);
    void ungrab(Entry& entry);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    Logger logger_{"GlobalShortcuts"};
    UserDefaults& defaults_;
    std::map<std::string, Entry> entries_;
    bool x11_ = false;
    bool unavailableLogged_ = false;
};

}  // namespace quorvane
