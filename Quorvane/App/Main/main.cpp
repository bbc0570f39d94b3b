#include <QApplication>
#include <QTimer>

#include "App/SignalBridge.hpp"
#include "Platform/Log.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Quorvane");
    QApplication::setOrganizationDomain("app.quorvane");
    // The application lives in the tray; closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    quorvane::SignalBridge signalBridge;
    QObject::connect(&signalBridge, &quorvane::SignalBridge::terminationRequested, &application,
                     [] { QApplication::quit(); });

    QTimer::singleShot(0, [] { quorvane::Logger("AppDelegate").info("Quorvane started"); });
    return QApplication::exec();
}
