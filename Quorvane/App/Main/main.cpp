// The tray application. It runs for the whole login; its start-up and
// termination steps live in AppDelegate.

#include <QApplication>
#include <QTimer>

#include "App/AppDelegate.hpp"
#include "App/ApplicationServices.hpp"
#include "App/QtPlatform.hpp"
#include "App/SignalBridge.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ProcessMemory.hpp"
#include "Platform/TestHost.hpp"

int main(int argc, char** argv) {
    using namespace quorvane;
    configureAllocatorForLongRun();

    QApplication application(argc, argv);
    QApplication::setApplicationName("Quorvane");
    QApplication::setOrganizationDomain("app.quorvane");
    // The application lives in the tray; closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    QtMainQueue mainQueue;
    QtUserDefaults defaults;
    ApplicationServices services(mainQueue, bundleExtensionExecutable());

    AppDelegate delegate({AppGroupManager::shared(), mainQueue, defaults, services,
                          NotificationToken::shared(), std::make_shared<DesktopURLOpener>(),
                          TestHost::isActive(), safariBookmarksPath()});

    SignalBridge signalBridge;
    QObject::connect(&signalBridge, &SignalBridge::terminationRequested, &application,
                     [] { QCoreApplication::quit(); });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &application,
                     [&delegate](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             delegate.applicationWillBecomeActive();
                             delegate.applicationDidBecomeActive();
                         } else {
                             delegate.applicationWillResignActive();
                             delegate.applicationDidResignActive();
                         }
                     });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [&delegate] { delegate.applicationWillTerminate(); });

    // Start-up runs inside the event loop, so a duplicate launch can quit cleanly.
    QTimer::singleShot(0, &application, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return QApplication::exec();
}
