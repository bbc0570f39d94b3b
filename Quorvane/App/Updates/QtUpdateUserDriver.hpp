#pragma once

#include <QPointer>
#include <QWidget>

#include "App/Updates/UpdaterInterfaces.hpp"

namespace quorvane {

// The updater's windows as plain Qt dialogs. None of them is modal: each
// answer comes back through its callback when the user clicks.
class QtUpdateUserDriver final : public UpdateUserDriver {
  public:
    void showUpdateFound(const UpdateItem& item, std::function<void(Choice)> reply) override;
    void showNoUpdateFound() override;
    void showUpdateError(const std::string& message) override;

    // The window of the last offered update (tests).
    QWidget* updateWindow() const { return updateWindow_; }

  private:
    QPointer<QWidget> updateWindow_;
};

}  // namespace quorvane
