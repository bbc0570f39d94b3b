#pragma once

#include <QWidget>

#include <memory>

#include "App/StatusPage/QtStatusPageView.hpp"
#include "App/StatusPage/ViewController.hpp"

namespace quorvane {

// The window that hosts the status page: the view inside it, the controller
// connected before the page loads. Nothing in the application opens it yet.
class StatusPageWindow final : public QWidget {
    Q_OBJECT
  public:
    explicit StatusPageWindow(ViewController::Environment environment, QWidget* parent = nullptr);
    ~StatusPageWindow() override;

    QtStatusPageView& view() { return *view_; }
    ViewController& controller() { return *controller_; }

  private:
    QtStatusPageView* view_;
    std::unique_ptr<ViewController> controller_;
};

}  // namespace quorvane
