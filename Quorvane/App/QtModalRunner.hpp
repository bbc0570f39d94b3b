#pragma once

#include "App/ModalRunner.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

// The alert as a QMessageBox: the first button is the default, Escape and the
// close box act only when the alert names an escape button, and the box is
// raised above other windows (there is no activation policy to switch on
// Linux). When the application quits while the box waits (a signal, Ctrl+Q,
// the session's end), the box ends unanswered with kEndedByQuit and the quit
// goes on.
class QtModalRunner final : public ModalRunner {
  public:
    QtModalRunner();
    int runModal(const Alert& alert) override;

    // False on the Qt platforms that show nothing (offscreen, minimal).
    static bool platformCanShowAlerts();

  private:
    Logger logger_;
};

}  // namespace quorvane
