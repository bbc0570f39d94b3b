// The tray application. It runs for the whole login; its start-up and
// termination steps live in AppDelegate.

#include <QApplication>
#include <QTimer>

#include "App/Install/ApplicationsFolder.hpp"
#include "App/Install/DesktopEntryWriter.hpp"
#include "App/ModalRunner.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/Shell/ApplicationServices.hpp"
#include "App/Shell/QtPlatform.hpp"
#include "App/Shell/SignalBridge.hpp"
#include "App/Shell/URLOpenEvent.hpp"
#include "App/Updates/ApplicationUpdater.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ProcessMemory.hpp"
#include "Platform/TestHost.hpp"
#include "Popover/Views/LogoIcon.hpp"
#include "Popover/Views/QuitShortcut.hpp"
#include "Storage/MainThreadWatchdog.hpp"

int main(int argc, char** argv) {
    using namespace quorvane;
    configureAllocatorForLongRun();

    // Qt reads options of its own from the arguments (-platform, -plugin,
    // -stylesheet); the application has none, and a link it is opened with
    // must never become one.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setApplicationName("Quorvane");
    QApplication::setOrganizationDomain("app.quorvane");
    // Its windows (Settings, alerts) carry the logo, and desktops that match
    // windows to entries find the one the application writes.
    QApplication::setWindowIcon(logoIcon());
    QString desktopFileName = QString::fromUtf8(DesktopEntryWriter::kDesktopId);
    desktopFileName.chop(QStringLiteral(".desktop").size());
    QGuiApplication::setDesktopFileName(desktopFileName);
    // The application lives in the tray; closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Ctrl+Q quits from any window of ours, as the tray menu's "Quit Quorvane" does.
    QuitShortcut quitShortcut;

    QtMainQueue mainQueue;
    QtUserDefaults defaults;
    // Alerts nobody can answer (no screen, or a test) are answered without waiting.
    std::unique_ptr<ModalRunner> alerts = makeApplicationModalRunner();
    // One updater per run, made before start-up; a test host never starts it.
    // Made before the services, so the Settings window they own lets go of it first.
    std::unique_ptr<UpdateController> updateController =
        makeUpdateController(!TestHost::isActive(), runningBundlePath(), mainQueue, defaults);
    ApplicationServices services(mainQueue, bundleExtensionExecutable(), AppGroupManager::shared(), defaults,
                                 *alerts);
    services.setUpdateController(updateController.get());

    AppDelegate delegate({AppGroupManager::shared(), mainQueue, defaults, services,
                          NotificationToken::shared(), std::make_shared<DesktopURLOpener>(),
                          TestHost::isActive(), argumentsHoldQuorvaneURL(argc, argv), safariBookmarksPath(),
                          runningBundlePath(),
                          applicationsInstallPath(desktopHomeDirectory()).parent_path()});

    SignalBridge signalBridge;
    // exit(), not quit(): quit() first asks every window to close, and an
    // open alert refuses, so the session's SIGTERM would be lost while one shows.
    QObject::connect(&signalBridge, &SignalBridge::terminationRequested, &application,
                     [] { QCoreApplication::exit(0); });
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
                     [&delegate, &updateController] {
                         delegate.applicationWillTerminate();
                         installStagedUpdateAtQuit(*updateController);
                     });

    // Start-up runs inside the event loop, so a duplicate launch can quit cleanly.
    QTimer::singleShot(0, &application, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int status = QApplication::exec();
    // The watchdog outlives this function; its pings must not reach a queue
    // that is about to go.
    MainThreadWatchdog::shared().stop();
    // Work still queued holds parts of the services: drop it while they exist.
    mainQueue.discardPending();
    return status;
}
