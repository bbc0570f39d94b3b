#pragma once

// A private X display for window tests: Xvfb started with -displayfd (no
// guessed display numbers, no lock races between parallel tests), without TCP
// and with an authority file of its own, optionally a window manager (openbox)
// and an XEmbed tray host (trayer). Everything it starts is stopped again by
// its process id.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"

namespace quorvane::testing {

class XSession {
  public:
    struct Options {
        bool windowManager = false;
        bool trayHost = false;
        int width = 1280;
        int height = 800;
    };

    explicit XSession(Options options);
    XSession() : XSession(Options{}) {}
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // False when something could not be started; `error()` says what.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    // ":N".
    const std::string& display() const { return display_; }
    std::filesystem::path authority() const { return dir_ / "Xauthority"; }
    // Points DISPLAY and XAUTHORITY of this process at the session, and asks
    // Qt for its X11 platform: call before the QApplication exists.
    void exportEnvironment() const;
    // "DISPLAY=..." and "XAUTHORITY=..." for a child process.
    std::vector<std::string> environment() const;

    // Runs a program on this display (argv, never a shell) and waits for it;
    // its exit status, -1 on a signal or time-out.
    int run(const std::vector<std::string>& argv,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // `xdotool` with these arguments.
    int xdotool(const std::vector<std::string>& arguments) const;

    // Whether some client owns the X selection `name` (a window manager owns
    // "WM_S0", a tray host "_NET_SYSTEM_TRAY_S0").
    bool selectionOwned(const std::string& name) const;

    // A window of the display as another client sees it.
    struct Window {
        unsigned long id = 0;
        std::string name;
        // Position on the screen.
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool viewable = false;
        bool overrideRedirect = false;
        // A child of the root window (not embedded or reparented).
        bool topLevel = false;
    };
    // Every window on the display, depth first, parents before children.
    std::vector<Window> windows() const;
    // The window holding the keyboard focus (0: none).
    unsigned long inputFocus() const;

    // Grabs Control + the key named by `keysym` on the root window from a
    // connection of its own, as another application holding that hot key
    // would; kept until the session ends.
    bool grabControlKeyElsewhere(const std::string& keysym);

  private:
    pid_t spawn(const std::vector<std::string>& argv, int displayFd, const std::string& logName) const;
    bool startServer(const Options& options);
    bool waitForSelection(const std::string& name, pid_t& owner, std::chrono::milliseconds timeout);
    static void stop(pid_t& pid);
    std::string readLog(const std::string& name) const;

    TempDir dir_;
    std::string display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    pid_t trayHost_ = -1;
    // The other application's connection (an Xlib Display).
    void* otherClient_ = nullptr;
    // One connection for every look at the display (windows, focus,
    // selections), opened on first use: a new one per look, polled every few
    // milliseconds, kept the server busy with connection set-ups.
    void* probeConnection() const;
    mutable void* probe_ = nullptr;
    bool ready_ = false;
    std::string error_;
};

}  // namespace quorvane::testing
