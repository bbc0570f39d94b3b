#pragma once

#include <filesystem>
#include <future>
#include <optional>

#include "App/ShellServices.hpp"
#include "Platform/MainQueue.hpp"

namespace quorvane {

// The services of the running application. Those that this build does not
// have yet say so in the log and do nothing else.
class ApplicationServices final : public ShellServices {
  public:
    // Without an extension executable (a binary outside its bundle) no browser
    // is told about one.
    ApplicationServices(MainQueue& mainQueue, std::optional<std::filesystem::path> extensionExecutable);
    ~ApplicationServices() override;
    ApplicationServices(const ApplicationServices&) = delete;
    ApplicationServices& operator=(const ApplicationServices&) = delete;

    bool watchdogRunning() override;
    void startWatchdog() override;
    bool moveToApplicationsIfNeeded(const Logger& logger) override;
    void scanExtensionsInBackground(const Logger& logger) override;
    void registerExtensionWithBrowsers() override;
    void startSyncEngine() override;
    void stopSyncEngine() override;
    void createPopover(AppGroupDataStore& dataStore, NotificationObserving& observer) override;
    void togglePopover() override;
    void registerHotKey(std::function<void()> handler) override;
    void startSpotlightIndexer() override;
    void clearSpotlightSubscriptions() override;
    void installURLHandler(std::function<void()> handler) override;
    void startLaunchAtLoginJob(const Logger& logger) override;
    void activateApplication() override;
    void terminateApplication() override;

  private:
    void notYet(std::string_view service) const;

    MainQueue& mainQueue_;
    std::optional<std::filesystem::path> extensionExecutable_;
    Logger logger_;
    std::optional<std::string> urlOpenToken_;
    // Waited for at exit, so the entry is never left half done by us.
    std::future<void> desktopEntryInstall_;
};

}  // namespace quorvane
