#pragma once

#include "App/ModalRunner.hpp"

namespace quorvane {

// The alert as a QMessageBox: the first button is the default, Escape and the
// close box act only when the alert names an escape button, and the box is
// raised above other windows (there is no activation policy to switch on
// Linux).
class QtModalRunner final : public ModalRunner {
  public:
    int runModal(const Alert& alert) override;

    // False on the Qt platforms that show nothing (offscreen, minimal).
    static bool platformCanShowAlerts();
};

}  // namespace quorvane
