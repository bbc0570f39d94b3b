/*
 * Builds the application's UpdateController around a factory. When called with a delegate, the
 * factory assembles an Updater configured from the bundle's Info.plist strings plus Qt hooks for
 * focus, relaunch and quit. It wraps that Updater together with the Qt dialogs in
 * ApplicationUpdater, which forwards each Updating call to it. installStagedUpdateAtQuit reaches
 * that Updater again by downcasting whatever updater the controller holds.
 */
#include "App/Updates/ApplicationUpdater.hpp"

#include <unistd.h>

#include <QGuiApplication>

#include "App/Updates/QtUpdateUserDriver.hpp"
#include "App/Updates/UpdateInstaller.hpp"
#include "App/Updates/Updater.hpp"
#include "Platform/Relauncher.hpp"

namespace quorvane {

namespace {

// The updater together with the windows it shows.
class ApplicationUpdater final : public Updating {
  public:
    ApplicationUpdater(UpdaterConfiguration configuration, UpdaterDelegate& delegate, UserDefaults& defaults,
                       MainQueue& mainQueue)
        : updater_(std::move(configuration), delegate, driver_, defaults, mainQueue) {}

    Updater& updater() { return updater_; }

    bool updatesItself() const override { return updater_.updatesItself(); }
    bool canCheckForUpdates() const override { return updater_.canCheckForUpdates(); }
    void onCanCheckForUpdatesChanged(std::function<void()> observer) override {
        updater_.onCanCheckForUpdatesChanged(std::move(observer));
    }
    void checkForUpdates() override { updater_.checkForUpdates(); }
    bool automaticallyChecksForUpdates() const override { return updater_.automaticallyChecksForUpdates(); }
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        updater_.setAutomaticallyChecksForUpdates(enabled);
    }
    bool automaticallyDownloadsUpdates() const override { return updater_.automaticallyDownloadsUpdates(); }
    void setAutomaticallyDownloadsUpdates(bool enabled) override {
        updater_.setAutomaticallyDownloadsUpdates(enabled);
    }

  private:
    QtUpdateUserDriver driver_;
    Updater updater_;
};

}  // namespace

std::unique_ptr<UpdateController> makeUpdateController(bool startingUpdater,
                                                       std::optional<std::filesystem::path> bundle,
                                                       MainQueue& mainQueue, UserDefaults& defaults) {
    auto factory = [bundle, &mainQueue, &defaults](UpdaterDelegate& delegate, bool start) {
        UpdaterConfiguration configuration;
        if (bundle) {
            configuration.bundle = *bundle;
            // A missing key becomes an empty string rather than failing here.
            configuration.feedURL = bundleInfoString(*bundle, "QuorvaneUpdateFeedURL").value_or("");
            configuration.publicKeyBase64 = bundleInfoString(*bundle, "QuorvaneUpdatePublicKey").value_or("");
            configuration.currentVersion = bundleInfoString(*bundle, "CFBundleVersion").value_or("");
        }
        configuration.immediateFocus = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
        configuration.relaunch = [](const std::filesystem::path& executable, std::string& error) {
            // The running process's id goes to relaunchAfterExit. If the helper fails to start,
            // the error text is filled in for the updater and false is returned.
            if (relaunchAfterExit(executable, ::getpid())) {
                return true;
            }
            error = "the relaunch helper could not be started";
            return false;
        };
        configuration.quit = [] { QCoreApplication::quit(); };
        auto updater =
            std::make_unique<ApplicationUpdater>(std::move(configuration), delegate, defaults, mainQueue);
        // When `start` is false, the updater is built but not started.
        if (start) {
            updater->updater().start();
        }
        return updater;
    };
    return std::make_unique<UpdateController>(startingUpdater, factory, mainQueue);
}

void installStagedUpdateAtQuit(UpdateController& controller) {
    // dynamic_cast yields null when the controller holds no updater or one of another type, and
    // then nothing is installed.
    if (auto* updater = dynamic_cast<ApplicationUpdater*>(controller.updater())) {
        updater->updater().installStagedUpdateAtQuit();
    }
}

}  // namespace quorvane
