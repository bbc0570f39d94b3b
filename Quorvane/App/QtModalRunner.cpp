#include "App/QtModalRunner.hpp"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

namespace quorvane {

bool QtModalRunner::platformCanShowAlerts() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

int QtModalRunner::runModal(const Alert& alert) {
    QMessageBox box;
    box.setWindowTitle("Quorvane");
    box.setIcon(QMessageBox::Information);
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    std::vector<QAbstractButton*> buttons;
    for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
        // ActionRole everywhere: QMessageBox then finds no escape button of its
        // own, so Escape and the close box do nothing unless we name one.
        QPushButton* button =
            box.addButton(QString::fromStdString(alert.buttons[index]), QMessageBox::ActionRole);
        buttons.push_back(button);
        if (index == 0) {
            box.setDefaultButton(button);
        }
    }
    if (alert.escapeButton && *alert.escapeButton < buttons.size()) {
        box.setEscapeButton(buttons[*alert.escapeButton]);
    }
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (box.clickedButton() == buttons[index]) {
            return kFirstButton + static_cast<int>(index);
        }
    }
    return kNoButton;
}

}  // namespace quorvane
