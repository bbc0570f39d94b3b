#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace quorvane {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the main thread (a
// self-pipe read through a socket notifier), so termination runs its
// ordinary steps. A hang-up ignored from the start stays ignored.
class SignalBridge : public QObject {
    Q_OBJECT
  public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

  Q_SIGNALS:
    void terminationRequested(int signalNumber);

  private:
    static void handle(int signalNumber);
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
    bool handlesHangUp_ = false;
};

}  // namespace quorvane
