#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "App/Updates/UpdateInstaller.hpp"
#include "App/Updates/UpdaterInterfaces.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"

class QNetworkReply;

namespace quorvane {

struct UpdaterConfiguration {
    std::string feedURL;           // https only
    std::string publicKeyBase64;   // Ed25519, 32 bytes
    std::string currentVersion;    // CFBundleVersion of the running bundle
    std::filesystem::path bundle;  // the running bundle directory
    // Trusted roots instead of the system's (tests); verification stays on.
    std::optional<QList<QSslCertificate>> caCertificates;
    std::chrono::seconds checkInterval{std::chrono::hours(24)};
    // The first scheduled check waits at least this long after start.
    std::chrono::seconds firstCheckDelay{std::chrono::minutes(1)};
    // Whether the user is working with this application right now.
    std::function<bool()> immediateFocus;
    // Starts the relaunch helper for the installed bundle's executable.
    std::function<bool(const std::filesystem::path& executable, std::string& error)> relaunch;
    // Ends the application after an installation with relaunch.
    std::function<void()> quit;
};

// Our updater: an HTTPS feed, the archive's Ed25519 signature checked before
// anything is unpacked, no downgrade, unpacking with our own checks into a
// staging directory beside the bundle, and a one-step exchange with the
// running bundle. Main thread only.
class Updater final : public QObject, public Updating {
    Q_OBJECT
  public:
    static constexpr std::string_view kAutomaticChecksKey = "quorvane.updates.automaticChecks";
    static constexpr std::string_view kAutomaticDownloadsKey = "quorvane.updates.automaticDownloads";
    static constexpr std::string_view kLastCheckKey = "quorvane.updates.lastCheckTime";
    static constexpr std::string_view kSkippedVersionKey = "quorvane.updates.skippedVersion";

    Updater(UpdaterConfiguration configuration, UpdaterDelegate& delegate, UpdateUserDriver& driver,
            UserDefaults& defaults, MainQueue& mainQueue, Clock& clock = Clock::system());
    ~Updater() override;

    static constexpr std::string_view kNoUpdatesLine =
        "This build has no update feed and no signing key in Info.plist; it does not update itself";

    // Checks the configuration and schedules the automatic checks. Without
    // either a feed or a key no check ever starts (one info log); with only
    // one of them valid neither (one error log).
    void start();

    bool updatesItself() const override;
    bool canCheckForUpdates() const override;
    void onCanCheckForUpdatesChanged(std::function<void()> observer) override;
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool enabled) override;

    // A scheduled check, as the timer runs it.
    void checkInBackground();
    // Installs a staged update without relaunching (the application is quitting).
    void installStagedUpdateAtQuit();

    std::optional<std::filesystem::path> stagedDirectory() const { return staged_; }

  private:
    enum class Phase { Idle, Checking, Reminding, Downloading, Staged };
    using Fetched = std::function<void(std::optional<QByteArray> body, std::string error)>;

    void begin(bool userInitiated);
    void fetch(const std::string& url, std::uint64_t maxBytes, Fetched done);
    void onFeed(std::optional<QByteArray> body, const std::string& error);
    void offer(const UpdateItem& item);
    void download(const UpdateItem& item);
    void onArchive(const UpdateItem& item, const QByteArray& archive);
    void installNow();
    void fail(const std::string& message);
    void endSession();
    void setPhase(Phase phase);
    void scheduleNextCheck(std::chrono::nanoseconds delay);
    void scheduleFromLastCheck();

    UpdaterConfiguration configuration_;
    UpdaterDelegate& delegate_;
    UpdateUserDriver& driver_;
    UserDefaults& defaults_;
    MainQueue& mainQueue_;
    Clock& clock_;
    UpdateInstaller installer_;
    Logger logger_;
    QNetworkAccessManager network_;
    std::optional<std::string> publicKey_;
    bool started_ = false;
    Phase phase_ = Phase::Idle;
    bool userInitiated_ = false;
    std::optional<UpdateItem> item_;
    std::optional<std::filesystem::path> staged_;
    std::string stagedVersion_;
    std::function<void()> canCheckObserver_;
    std::uint64_t scheduleGeneration_ = 0;
    std::shared_ptr<Updater*> self_;
};

}  // namespace quorvane
