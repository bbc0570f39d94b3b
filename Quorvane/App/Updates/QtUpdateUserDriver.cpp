/*
 * Shows the updater's messages and its update offer as non-modal Qt windows that delete themselves
 * on close. The offer dialog turns each button, and the closing of the window, into a single
 * Choice for `reply`. A newer offer closes the previous window first. Text from the update item is
 * set as plain text only.
 */
#include "App/Updates/QtUpdateUserDriver.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane {

namespace {

void showMessage(QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, "Quorvane", text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->show();
}

}  // namespace

void QtUpdateUserDriver::showUpdateFound(const UpdateItem& item, std::function<void(Choice)> reply) {
    if (updateWindow_) {
        // The QPointer is null once an earlier dialog has been deleted, so only a window still
        // open is closed. Closing it fires its finished handler, which replies Later for that
        // older offer.
        updateWindow_->close();
    }
    auto* dialog = new QDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Software Update");
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(QString("A new version of Quorvane is available: %1")
                                   .arg(QString::fromStdString(item.displayVersion)));
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    // Release notes come from the network: shown as text, never as markup.
    auto* notes = new QPlainTextEdit();
    notes->setObjectName("releaseNotes");
    notes->setReadOnly(true);
    notes->setPlainText(QString::fromStdString(item.notes));
    layout->addWidget(notes);
    auto* buttons = new QDialogButtonBox();
    QPushButton* skip = buttons->addButton("Skip This Version", QDialogButtonBox::RejectRole);
    QPushButton* later = buttons->addButton("Remind Me Later", QDialogButtonBox::RejectRole);
    QPushButton* install = buttons->addButton("Install Update", QDialogButtonBox::AcceptRole);
    install->setDefault(true);
    layout->addWidget(buttons);

    // The shared flag lets only the first answer through. A button calls close(), which emits
    // finished, and its Later must not go out as a second reply.
    auto answered = std::make_shared<bool>(false);
    auto answer = [dialog, reply, answered](Choice choice) {
        if (*answered) {
            return;
        }
        *answered = true;
        dialog->close();
        reply(choice);
    };
    // The dialog is the context object, so these connections drop when it is deleted.
    QObject::connect(install, &QPushButton::clicked, dialog, [answer] { answer(Choice::Install); });
    QObject::connect(later, &QPushButton::clicked, dialog, [answer] { answer(Choice::Later); });
    QObject::connect(skip, &QPushButton::clicked, dialog, [answer] { answer(Choice::Skip); });
    // Closing the window is a "later".
    QObject::connect(dialog, &QDialog::finished, dialog, [answer] { answer(Choice::Later); });
    updateWindow_ = dialog;
    dialog->resize(460, 320);
    dialog->show();
}

void QtUpdateUserDriver::showNoUpdateFound() {
    showMessage(QMessageBox::Information, "You're up to date: this is the newest version of Quorvane.");
}

void QtUpdateUserDriver::showUpdateError(const std::string& message) {
    showMessage(QMessageBox::Warning,
                QString("The update could not be completed.\n\n%1").arg(QString::fromStdString(message)));
}

}  // namespace quorvane
