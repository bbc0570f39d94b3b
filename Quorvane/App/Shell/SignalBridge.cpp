#include "App/Shell/SignalBridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

namespace {
int gSignalPipe[2] = {-1, -1};
}

SignalBridge::SignalBridge(QObject* parent) : QObject(parent) {
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    struct sigaction action {};
    action.sa_handler = &SignalBridge::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A terminal that closes hangs up on what it started: that ends the
    // application as the session's termination does, with its steps run,
    // not by the signal. Started with hang-ups ignored (nohup), it was
    // asked to outlive the terminal, and does.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &action, nullptr);
        handlesHangUp_ = true;
    }
}

SignalBridge::~SignalBridge() {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (handlesHangUp_) {
        signal(SIGHUP, SIG_DFL);
    }
}

void SignalBridge::handle(int signalNumber) {
    const int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

void SignalBridge::drain() {
    unsigned char byte = 0;
    int last = 0;
    while (::read(gSignalPipe[0], &byte, 1) == 1) {
        last = byte;
    }
    if (last != 0) {
        Q_EMIT terminationRequested(last);
    }
}

}  // namespace quorvane
