/*
 * Starts Xvfb with an authority file written beforehand, reads its display number from a pipe, and
 * counts the server as up only once a probe connection gets through. It then optionally starts
 * openbox and trayer, and waits until each owns its selection. Children are forked with a
 * parent-death signal, with output going to logs in the session's directory, and get DISPLAY and
 * XAUTHORITY for this session once the display is known. One lazily opened probe connection serves
 * selection, window and focus queries, and a second connection holds key grabs. Teardown closes
 * both connections, then stops the tray host, window manager and server in that order.
 */
#include "Support/XSession.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

// Read in spawn to copy the inherited environment for each child.
extern char** environ;

namespace quorvane::testing {
namespace {

// One authority entry of family "wild" with no address and no display number:
// it matches whatever number -displayfd picks, so it can be written before the
// server starts.
void writeAuthority(const std::filesystem::path& path) {
    // Each call of random_device yields the low byte of one of the sixteen cookie bytes.
    std::random_device random;
    std::string cookie(16, '\0');
    for (char& byte : cookie) {
        byte = static_cast<char>(random() & 0xff);
    }
    // Each field is a two-byte big-endian length followed by the bytes; "MIT-MAGIC-COOKIE-1" has
    // 18 bytes, so it becomes 0x00 0x12 and then the text.
    const auto field = [](std::string_view bytes) {
        std::string out;
        out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
        out.push_back(static_cast<char>(bytes.size() & 0xff));
        out.append(bytes);
        return out;
    };
    std::string entry("\xff\xff", 2);
    entry += field("");
    entry += field("");
    entry += field("MIT-MAGIC-COOKIE-1");
    entry += field(cookie);
    // Mode 0600 keeps the cookie readable by this user alone. If the open fails, no file is
    // written and nothing is reported.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, entry.data(), entry.size());
        ::close(fd);
    }
}

// Polls every 5 ms. Gives the exit code, -1 for a process ended by a signal, and nullopt on
// time-out or when waitpid fails (for example, a pid already reaped).
std::optional<int> waitStatus(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// The authority file must exist before startServer, since Xvfb is given it with -auth. Each early
// return leaves ready_ false with error_ set.
XSession::XSession(Options options) {
    writeAuthority(authority());
    if (!startServer(options)) {
        return;
    }

    if (options.windowManager) {
        // On a loaded machine openbox now and then fails to open a display
        // that our own probes reach; a second start has always taken it.
        for (int attempt = 0; attempt < 3 && !selectionOwned("WM_S0"); ++attempt) {
            // Stopping first ends an earlier instance that is still running without owning the
            // selection; stop does nothing for -1.
            stop(windowManager_);
            windowManager_ = spawn({"openbox", "--sm-disable"}, -1, "openbox.log");
            // Resets windowManager_ to -1 if openbox exits meanwhile, so the next stop skips it.
            waitForSelection("WM_S0", windowManager_, std::chrono::seconds(15));
        }
        if (!selectionOwned("WM_S0")) {
            error_ = "openbox did not take the display: " + readLog("openbox.log");
            return;
        }
    }
    if (options.trayHost) {
        // A tray host that gave up on a busy machine gets a second start.
        for (int attempt = 0; attempt < 2 && !selectionOwned("_NET_SYSTEM_TRAY_S0"); ++attempt) {
            stop(trayHost_);
            trayHost_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "24", "--SetDockType", "true", "--transparent", "false"},
                              -1, "trayer.log");
            waitForSelection("_NET_SYSTEM_TRAY_S0", trayHost_, std::chrono::seconds(15));
        }
        if (!selectionOwned("_NET_SYSTEM_TRAY_S0")) {
            error_ = "trayer did not become the tray host: " + readLog("trayer.log");
            return;
        }
    }
    // Reached only when the server answered and every part asked for owns its selection.
    ready_ = true;
}

std::string XSession::readLog(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Xlib connections are closed while the server still runs; the processes are then stopped in the
// reverse of their start order.
XSession::~XSession() {
    if (probe_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(probe_));
    }
    if (otherClient_ != nullptr) {
        XCloseDisplay(static_cast<Display*>(otherClient_));
    }
    stop(trayHost_);
    stop(windowManager_);
    stop(server_);
}

// The pipe is close-on-exec, so only the copy that spawn puts on fd 3 reaches Xvfb. The parent
// closes its write end, so a read returns end-of-file if the server exits.
bool XSession::startServer(const Options& options) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return false;
    }
    // With the default options this is "1280x800x24".
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    server_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-auth", authority().string(), "-screen",
                     "0", screen, "-nolock"},
                    pipe[1], "Xvfb.log");
    ::close(pipe[1]);
    if (server_ <= 0) {
        ::close(pipe[0]);
        error_ = "Xvfb could not be started";
        return false;
    }
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a newline, so a reply such as "12\n" becomes ":12". Every poll shares the one 20
    // s deadline.
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        // No time left, a poll time-out or a poll error all end the wait with the number
        // incomplete.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[16];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        // Zero means the server closed the pipe, usually because it exited.
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (number.empty() || number.back() != '\n') {
        error_ = "Xvfb did not report a display";
        return false;
    }
    number.pop_back();
    display_ = ":" + number;
    // Everything from here on (our own Xlib probes, Qt later) talks to this display.
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("XAUTHORITY", authority().c_str(), 1);
    // The number comes once the server listens; on a loaded machine a client
    // that connects at once has still been turned away now and then, so the
    // session is ready only when a connection of ours got through.
    const auto probeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries every 20 ms for up to 10 s; probeConnection keeps the first connection that succeeds.
    while (true) {
        if (probeConnection() != nullptr) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= probeDeadline) {
            error_ = "Xvfb reported " + display_ + " but takes no connection: " + readLog("Xvfb.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Everything execvpe needs is built before fork, since allocating in the child is not
// async-signal-safe. args is a mutable copy because exec takes char*. Inherited DISPLAY and
// XAUTHORITY are always dropped, and this session's values are added only once display_ is set, so
// Xvfb itself starts with neither.
pid_t XSession::spawn(const std::vector<std::string>& argv, int displayFd, const std::string& logName) const {
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);

    std::vector<std::string> env;
    const auto replaced = environment();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited(*entry);
        if (!inherited.starts_with("DISPLAY=") && !inherited.starts_with("XAUTHORITY=")) {
            env.emplace_back(inherited);
        }
    }
    if (!display_.empty()) {
        env.insert(env.end(), replaced.begin(), replaced.end());
    }
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string log = (dir_.path() / logName).string();
    // Taken before fork so the child can tell whether its parent died before prctl took effect.
    const pid_t parent = ::getpid();

    // fork and exec rather than posix_spawn, for the parent-death signal: a
    // test that aborts (a sanitizer report) must not leave its X server,
    // window manager and tray host running. Only async-signal-safe calls
    // between the two.
    const pid_t pid = ::fork();
    // The parent gets the child's pid, or -1 when fork fails; callers treat any value of 0 or
    // below as a failure.
    if (pid != 0) {
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl, no death signal would come, so the child ends at once.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Append mode keeps the output of every retry and every run() in the same log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        ::_exit(127);
    }
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // dup2 of fd 3 onto itself would leave close-on-exec set, so the flag is cleared directly.
    if (displayFd == 3) {
        ::fcntl(3, F_SETFD, 0);
    } else if (displayFd >= 0) {
        // dup2 onto 3 clears close-on-exec for the server's copy alone.
        ::dup2(displayFd, 3);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
}

// An owner that exits meanwhile is reaped here, and its id forgotten so that
// nothing signals a reused id later.
bool XSession::waitForSelection(const std::string& name, pid_t& owner, std::chrono::milliseconds timeout) {
    // Polls every 20 ms. Returns false at once when there is no owner process or it has exited. On
    // time-out it also returns false but leaves the owner running, for the caller to stop.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (selectionOwned(name)) {
            return true;
        }
        if (owner <= 0) {
            return false;
        }
        // A zero time-out checks the owner's status once without blocking.
        if (waitStatus(owner, std::chrono::milliseconds(0))) {
            owner = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// display_ is empty until the server reports its number, so this gives nullptr until then. A
// failed open leaves probe_ null, so the next call tries again.
void* XSession::probeConnection() const {
    if (probe_ == nullptr && !display_.empty()) {
        probe_ = XOpenDisplay(display_.c_str());
    }
    return probe_;
}

bool XSession::selectionOwned(const std::string& name) const {
    auto* display = static_cast<Display*>(probeConnection());
    if (display == nullptr) {
        return false;
    }
    // With only_if_exists False, a missing atom is created, so the lookup always gives one.
    const Atom atom = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, atom) != None;
}

namespace {

// The title as the desktop shows it: the UTF-8 one where the client set it
// (Qt sets it in that form alone on some windows), else the legacy one.
std::string windowName(Display* display, ::Window window) {
    // Asks for up to 1024 32-bit units of _NET_WM_NAME; a value of any other type or format is
    // ignored and the legacy name is used.
    const Atom utf8Name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, utf8Name, 0, 1024, False, utf8String, &type, &format, &count,
                           &remaining, &data) == Success &&
        data != nullptr) {
        if (type == utf8String && format == 8) {
            name.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    if (name.empty()) {
        char* legacy = nullptr;
        if (XFetchName(display, window, &legacy) != 0 && legacy != nullptr) {
            name = legacy;
            XFree(legacy);
        }
    }
    return name;
}

// Walks the tree depth first. A window whose attributes or children can no longer be read, usually
// because it vanished, is dropped along with its subtree.
void collectWindows(Display* display, ::Window window, ::Window root, std::vector<XSession::Window>& out) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return;
    }
    XSession::Window entry;
    entry.id = window;
    entry.name = windowName(display, window);
    ::Window child = 0;
    // Translating the origin to root coordinates gives the screen position even for reparented or
    // embedded windows.
    XTranslateCoordinates(display, window, root, 0, 0, &entry.x, &entry.y, &child);
    entry.width = attributes.width;
    entry.height = attributes.height;
    entry.viewable = attributes.map_state == IsViewable;
    entry.overrideRedirect = attributes.override_redirect != 0;
    ::Window parent = 0;
    ::Window rootReturn = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &rootReturn, &parent, &children, &count) == 0) {
        return;
    }
    // Set only for direct children of the root; a window reparented by the window manager is not
    // top-level.
    entry.topLevel = parent == root;
    // The root window is walked but never listed.
    if (window != root) {
        out.push_back(std::move(entry));
    }
    for (unsigned int i = 0; i < count; ++i) {
        collectWindows(display, children[i], root, out);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

// Windows may vanish while they are listed; that is no error here.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

std::vector<XSession::Window> XSession::windows() const {
    std::vector<Window> out;
    auto* display = static_cast<Display*>(probeConnection());
    if (display == nullptr) {
        return out;
    }
    // The server grab keeps the tree from changing during the walk. XSync runs before the old
    // handler is restored, so errors from queued requests still reach ignoreErrors.
    auto* previous = XSetErrorHandler(ignoreErrors);
    XGrabServer(display);
    collectWindows(display, DefaultRootWindow(display), DefaultRootWindow(display), out);
    XUngrabServer(display);
    XSync(display, False);
    XSetErrorHandler(previous);
    return out;
}

unsigned long XSession::inputFocus() const {
    auto* display = static_cast<Display*>(probeConnection());
    if (display == nullptr) {
        return 0;
    }
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // PointerRoot and None are both reported as 0, since neither is a window.
    return focus == PointerRoot ? 0 : focus;
}

// A connection of its own makes the grab belong to another client, and XSync makes it take effect
// before returning. The result only says whether the keysym maps to a keycode; a refused grab is
// not detected here.
bool XSession::grabControlKeyElsewhere(const std::string& keysym) {
    if (otherClient_ == nullptr) {
        otherClient_ = XOpenDisplay(display_.c_str());
    }
    auto* display = static_cast<Display*>(otherClient_);
    if (display == nullptr) {
        return false;
    }
    const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
    XGrabKey(display, keycode, ControlMask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    return keycode != 0;
}

// Sets the same variables that startServer sets, plus Qt's platform choice.
void XSession::exportEnvironment() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("XAUTHORITY", authority().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

std::vector<std::string> XSession::environment() const {
    return {"DISPLAY=" + display_, "XAUTHORITY=" + authority().string()};
}

// Output goes to commands.log. A child still running at the time-out is killed and reaped, and
// gives -1, as do a failed start and a death by signal.
int XSession::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    const pid_t pid = spawn(argv, -1, "commands.log");
    if (pid <= 0) {
        return -1;
    }
    if (auto status = waitStatus(pid, timeout)) {
        return *status;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

int XSession::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

// SIGTERM first, with 5 s to exit, then SIGKILL and a blocking reap. pid is set to -1 so a second
// call does nothing.
void XSession::stop(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    if (!waitStatus(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

}  // namespace quorvane::testing
