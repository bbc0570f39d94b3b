/*
 * Builds the status page window: a layout without margins holding the view, then the controller,
 * whose viewDidLoad registers its callbacks and loads the page.
 */
#include "App/StatusPage/StatusPageWindow.hpp"

#include <QVBoxLayout>

namespace quorvane {

StatusPageWindow::StatusPageWindow(ViewController::Environment environment, QWidget* parent)
    : QWidget(parent), view_(new QtStatusPageView(this)) {
    setWindowTitle("Quorvane");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(560, 420);
    controller_ = std::make_unique<ViewController>(view_, std::move(environment));
    controller_->viewDidLoad();
}

// The controller goes first: it detaches itself from the view.
StatusPageWindow::~StatusPageWindow() {
    controller_.reset();
}

}  // namespace quorvane
