#include "Popover/Views/GlobalClickMonitor.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>

namespace quorvane {
namespace {

class XInputClickMonitor final : public GlobalClickMonitor, private QAbstractNativeEventFilter {
  public:
    XInputClickMonitor(xcb_connection_t* connection, xcb_window_t root, std::uint8_t opcode)
        : connection_(connection), root_(root), opcode_(opcode) {}

    ~XInputClickMonitor() override { stop(); }

    void start(std::function<void(QPoint)> onPress) override {
        onPress_ = std::move(onPress);
        if (active_) {
            return;
        }
        select(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS);
        QCoreApplication::instance()->installNativeEventFilter(this);
        active_ = true;
    }

    void stop() override {
        if (!active_) {
            return;
        }
        active_ = false;
        select(0);
        if (auto* application = QCoreApplication::instance()) {
            application->removeNativeEventFilter(this);
        }
        onPress_ = nullptr;
    }

    bool isActive() const override { return active_; }

  private:
    // The master pointer's raw presses: they reach the root window whichever
    // client's window was clicked. Qt's own root selection is for all devices,
    // a separate entry that this one never replaces.
    void select(std::uint32_t mask) {
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } request{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
        xcb_input_xi_select_events(connection_, root_, 1, &request.head);
        xcb_flush(connection_);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (!active_ || type != "xcb_generic_event_t") {
            return false;
        }
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) {
            return false;
        }
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (generic->extension != opcode_ || generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS) {
            return false;
        }
        const auto* press = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
        // Buttons 4 to 7 are the wheel.
        if (press->detail >= 1 && press->detail <= 3 && onPress_) {
            // Raw events carry no position; the pointer is where the press was.
            auto handler = onPress_;
            handler(QCursor::pos());
        }
        return false;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    std::uint8_t opcode_;
    bool active_ = false;
    std::function<void(QPoint)> onPress_;
};

class InertClickMonitor final : public GlobalClickMonitor {
  public:
    void start(std::function<void(QPoint)>) override { active_ = true; }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }

  private:
    bool active_ = false;
};

}  // namespace

std::unique_ptr<GlobalClickMonitor> makeSystemClickMonitor() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform offers the interface without a connection.
    if (x11 == nullptr || x11->connection() == nullptr ||
        QGuiApplication::platformName() != QLatin1String("xcb")) {
        return std::make_unique<InertClickMonitor>();
    }
    xcb_connection_t* connection = x11->connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    if (extension == nullptr || !extension->present) {
        return std::make_unique<InertClickMonitor>();
    }
    // Qt has already negotiated XInput 2.2 or later on this connection (a
    // second, lower version request would be refused); raw events need 2.1.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return std::make_unique<XInputClickMonitor>(connection, screen->root, extension->major_opcode);
}

}  // namespace quorvane
