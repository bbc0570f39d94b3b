#include "App/QtModalRunner.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

namespace quorvane {

namespace {

// A quit asked for while the box waits (QCoreApplication::quit(), which
// Ctrl+Q runs, and the session manager's end of the session) reaches the
// application as a Quit event, upon which Qt first closes every window: a box
// with an escape button would close as if that button were chosen, one without
// refuses and the quit is dropped. Taken here, the box ends unanswered and the
// application's event loops end with it.
class QuitWhileWaiting final : public QObject {
  public:
    explicit QuitWhileWaiting(QDialog& box) : box_(box) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~QuitWhileWaiting() override { QCoreApplication::instance()->removeEventFilter(this); }
    QuitWhileWaiting(const QuitWhileWaiting&) = delete;
    QuitWhileWaiting& operator=(const QuitWhileWaiting&) = delete;

    bool requested() const { return requested_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
            requested_ = true;
            // Hiding ends the box's own loop even where no application loop
            // runs yet, which exit() would leave alone.
            box_.hide();
            QCoreApplication::exit(0);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QDialog& box_;
    bool requested_ = false;
};

}  // namespace

QtModalRunner::QtModalRunner() : logger_("AppDelegate") {}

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
    // Every answer, a button or the escape button, finishes the box; the
    // application's exit (SIGTERM, SIGINT, SIGHUP) ends its loop without that.
    bool finished = false;
    QObject::connect(&box, &QDialog::finished, &box, [&finished] { finished = true; });
    QuitWhileWaiting quit(box);
    logger_.info("alert shown: \"{}\"", alert.messageText);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    if (quit.requested() || !finished) {
        logger_.info("alert \"{}\" ended unanswered: the application is quitting", alert.messageText);
        return kEndedByQuit;
    }
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (box.clickedButton() == buttons[index]) {
            return kFirstButton + static_cast<int>(index);
        }
    }
    return kNoButton;
}

}  // namespace quorvane
