/*
 * Runs the self-update cycle. start checks the configured feed, signing key and running version,
 * then schedules timed checks through the main queue. Each check, whether the user asked or a
 * timer ran it, fetches the feed over verified HTTPS and picks an item to offer. The item is then
 * shown through the driver, left as a quiet reminder, or downloaded. A downloaded archive must
 * match its Ed25519 signature before the installer stages it. A staged copy is installed at once
 * when the user asked, and otherwise kept for quit. phase_ decides which checks may start and
 * drives the can-check observer. Callbacks that may outlive the object reach it only through the
 * shared self_ pointer.
 */
#include "App/Updates/Updater.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <system_error>

#include "App/Updates/UpdateSignature.hpp"
#include "App/Updates/UpdateVersion.hpp"

namespace quorvane {

namespace {

// Strict parsing rejects malformed text, and the address must also use the https scheme and have a
// non-empty host, so an https address without a host is refused.
bool isHttpsURL(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
}

// Reads a stored time in seconds and requires stod to consume the whole string. "12.5" gives 12.5,
// but "12.5s", a missing value, or text stod throws on (no number, out of range) give nothing.
std::optional<double> parseSeconds(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        double value = std::stod(*text, &used);
        return used == text->size() ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// configuration_ is declared before installer_, so it is already moved in when the installer is
// built from its bundle path. self_ starts out pointing at this for the queued callbacks to check.
Updater::Updater(UpdaterConfiguration configuration, UpdaterDelegate& delegate, UpdateUserDriver& driver,
                 UserDefaults& defaults, MainQueue& mainQueue, Clock& clock)
    : configuration_(std::move(configuration)),
      delegate_(delegate),
      driver_(driver),
      defaults_(defaults),
      mainQueue_(mainQueue),
      clock_(clock),
      installer_(configuration_.bundle),
      logger_("Updater"),
      self_(std::make_shared<Updater*>(this)) {
    // Never fall back to plain HTTP after a redirect.
    network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

// Nulling the shared pointer makes each callback holding a weak copy of self_ return without
// touching the destroyed object.
Updater::~Updater() {
    *self_ = nullptr;
}

void Updater::start() {
    // A build made without both is one that is meant not to update itself;
    // one given only half of them is a mistake worth an error.
    if (configuration_.feedURL.empty() && configuration_.publicKeyBase64.empty()) {
        logger_.info("{}", kNoUpdatesLine);
        return;
    }
    // The key is decoded first and reset again on the next failure, so an updater that did not
    // start holds no key.
    publicKey_ = decodeEd25519PublicKey(configuration_.publicKeyBase64);
    if (!publicKey_) {
        logger_.error("No valid update signing key in Info.plist; updates are off");
        return;
    }
    // With no usable feed or version, started_ stays false, so updatesItself and
    // canCheckForUpdates report false and no check can begin.
    if (!isHttpsURL(configuration_.feedURL) || !parseDottedVersion(configuration_.currentVersion)) {
        publicKey_.reset();
        logger_.error("No https update feed or no dotted CFBundleVersion in Info.plist; updates are off");
        return;
    }
    started_ = true;
    // The observer is called here because started_ turning true changes canCheckForUpdates, which
    // setPhase alone would not report.
    if (canCheckObserver_) {
        canCheckObserver_();
    }
    scheduleFromLastCheck();
}

bool Updater::updatesItself() const {
    return started_;
}

bool Updater::canCheckForUpdates() const {
    // Checks may start while idle, while a reminder is pending, or while an update is staged.
    // Checking and Downloading block a second session.
    return started_ && (phase_ == Phase::Idle || phase_ == Phase::Reminding || phase_ == Phase::Staged);
}

void Updater::onCanCheckForUpdatesChanged(std::function<void()> observer) {
    canCheckObserver_ = std::move(observer);
}

void Updater::setPhase(Phase phase) {
    bool before = canCheckForUpdates();
    phase_ = phase;
    // Fires only when the answer flips. For example, Idle to Checking (true to false) notifies,
    // while Idle to Staged (true to true) does not.
    if (canCheckObserver_ && before != canCheckForUpdates()) {
        canCheckObserver_();
    }
}

bool Updater::automaticallyChecksForUpdates() const {
    // A missing setting counts as on; any stored text other than "true" counts as off.
    return defaults_.stringForKey(kAutomaticChecksKey).value_or("true") == "true";
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled) {
    defaults_.setString(kAutomaticChecksKey, enabled ? "true" : "false");
    // Raising the generation makes any already-posted timer ignore its run. Turning checks off
    // ends the timer chain, and turning them on restarts it from the last check time.
    ++scheduleGeneration_;
    if (enabled && started_) {
        scheduleFromLastCheck();
    }
}

bool Updater::automaticallyDownloadsUpdates() const {
    // Off unless the stored string is exactly "true".
    return defaults_.stringForKey(kAutomaticDownloadsKey).value_or("false") == "true";
}

void Updater::setAutomaticallyDownloadsUpdates(bool enabled) {
    defaults_.setString(kAutomaticDownloadsKey, enabled ? "true" : "false");
}

void Updater::scheduleFromLastCheck() {
    if (!automaticallyChecksForUpdates()) {
        return;
    }
    // Example with a 24 h interval (86400 s) and a 60 s first delay. Last check at 1000 and now
    // 50000: due is 87400, so the wait is 37400 s. If now is 100000, the wait is -12600 and the
    // max raises it to 60 s. With no stored time, the first delay applies alone.
    std::chrono::nanoseconds delay = configuration_.firstCheckDelay;
    if (auto last = parseSeconds(defaults_.stringForKey(kLastCheckKey))) {
        auto due = std::chrono::duration<double>(*last) + configuration_.checkInterval;
        auto now = std::chrono::duration<double>(clock_.nowSeconds());
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
        // A clock set back never postpones the check beyond one interval.
        wait = std::min<std::chrono::nanoseconds>(wait, configuration_.checkInterval);
        delay = std::max(delay, wait);
    }
    scheduleNextCheck(delay);
}

void Updater::scheduleNextCheck(std::chrono::nanoseconds delay) {
    // Each schedule takes a fresh generation. A posted task acts only if nothing newer was
    // scheduled or changed after it, so only the latest timer chain runs checks.
    std::uint64_t generation = ++scheduleGeneration_;
    std::weak_ptr<Updater*> weak = self_;
    mainQueue_.postAfter(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || *self == nullptr || (*self)->scheduleGeneration_ != generation) {
            return;
        }
        Updater& updater = **self;
        // A timed run re-arms one interval later even when checkInBackground declines because a
        // session is already in progress.
        if (updater.automaticallyChecksForUpdates()) {
            updater.checkInBackground();
            updater.scheduleNextCheck(updater.configuration_.checkInterval);
        }
    });
}

void Updater::checkForUpdates() {
    // The user's check can also take over a Reminding session, which timed checks leave alone.
    if (!canCheckForUpdates()) {
        return;
    }
    begin(true);
}

void Updater::checkInBackground() {
    // Timed checks start only from Idle or Staged. Unlike the user's check, they never replace a
    // pending reminder.
    if (!started_ || (phase_ != Phase::Idle && phase_ != Phase::Staged)) {
        return;
    }
    begin(false);
}

void Updater::begin(bool userInitiated) {
    userInitiated_ = userInitiated;
    setPhase(Phase::Checking);
    // The time is stored when the check starts, not when it succeeds, so a schedule computed later
    // counts from this attempt either way.
    defaults_.setString(kLastCheckKey, std::to_string(clock_.nowSeconds()));
    fetch(configuration_.feedURL, kMaxFeedBytes,
          [this](std::optional<QByteArray> body, std::string error) { onFeed(std::move(body), error); });
}

// Downloads into memory with peer verification on; configured roots replace the system's but do
// not turn checking off. A declared Content-Length or buffered data above maxBytes aborts as soon
// as headers or data arrive, and the finished body is measured again. done runs from the finished
// handler, or at once for a non-https address.
void Updater::fetch(const std::string& url, std::uint64_t maxBytes, Fetched done) {
    if (!isHttpsURL(url)) {
        done(std::nullopt, "Refusing an update address that is not https");
        return;
    }
    QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (configuration_.caCertificates) {
        tls.setCaCertificates(*configuration_.caCertificates);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    // Sixty seconds without any transferred data aborts the reply with a timeout error.
    request.setTransferTimeout(60'000);
    QNetworkReply* reply = network_.get(request);
    // Shared with the finished handler so that a size abort is reported as too large instead of as
    // a cancelled download.
    auto tooLarge = std::make_shared<bool>(false);
    auto checkSize = [reply, maxBytes, tooLarge] {
        QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        bool over = (declared.isValid() && declared.toULongLong() > maxBytes) ||
                    static_cast<std::uint64_t>(reply->bytesAvailable()) > maxBytes;
        // The flag keeps abort to a single call while both signals keep invoking the check.
        if (over && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, checkSize);
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, maxBytes, done] {
        // Deferred deletion, because the reply is still inside its finished signal.
        reply->deleteLater();
        if (*tooLarge) {
            done(std::nullopt, "The download is larger than allowed");
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            done(std::nullopt, "The download failed: " + reply->errorString().toStdString());
            return;
        }
        QByteArray body = reply->readAll();
        if (static_cast<std::uint64_t>(body.size()) > maxBytes) {
            done(std::nullopt, "The download is larger than allowed");
            return;
        }
        done(std::move(body), {});
    });
}

void Updater::onFeed(std::optional<QByteArray> body, const std::string& error) {
    // A failed download carries its error text from fetch into fail.
    if (!body) {
        fail(error);
        return;
    }
    std::string feedError;
    auto item = newestUpdate(std::string_view(body->constData(), static_cast<std::size_t>(body->size())),
                             configuration_.currentVersion, &feedError);
    // A malformed feed fails the session; an empty item means the feed had nothing to offer.
    if (!feedError.empty()) {
        fail(feedError);
        return;
    }
    // A skipped version is passed over only on timed checks, and a user's check offers it again.
    // The same holds for a version already staged. For example, with 42 staged, a timed check that
    // finds 42 ends quietly, but one that finds 43 offers it.
    bool skipped = item && !userInitiated_ && defaults_.stringForKey(kSkippedVersionKey) == item->version;
    if (!item || skipped || (staged_ && stagedVersion_ == item->version && !userInitiated_)) {
        if (userInitiated_) {
            driver_.showNoUpdateFound();
        }
        endSession();
        return;
    }
    offer(*item);
}

void Updater::offer(const UpdateItem& item) {
    item_ = item;
    bool driverShows = userInitiated_;
    // A user's check always goes through the driver. A timed one does when the delegate refuses
    // gentle reminders, or when it asks for the driver given the current focus. An unset
    // immediateFocus counts as not focused.
    if (!userInitiated_) {
        bool focus = configuration_.immediateFocus && configuration_.immediateFocus();
        driverShows =
            !delegate_.allowsGentleReminders() || delegate_.shouldDriverShowScheduledUpdate(item, focus);
    }
    delegate_.onDriverWillShowUpdate(driverShows, item, UserUpdateState{userInitiated_});
    // With automatic downloads, the update is fetched and staged silently. Otherwise the session
    // stays in Reminding without endSession, which keeps timed checks out until the user checks.
    if (!driverShows) {
        if (automaticallyDownloadsUpdates()) {
            download(item);
        } else {
            // The program announces it; the user's own check takes it from here.
            setPhase(Phase::Reminding);
        }
        return;
    }
    std::weak_ptr<Updater*> weak = self_;
    // The reply may arrive after the updater is gone, hence the weak pointer. Install marks the
    // session as user-asked, so the result installs and relaunches at once. An already-staged copy
    // of the same version skips the download.
    driver_.showUpdateFound(item, [weak, item](UpdateUserDriver::Choice choice) {
        auto self = weak.lock();
        if (!self || *self == nullptr) {
            return;
        }
        Updater& updater = **self;
        updater.delegate_.onUpdateAttention(item);
        switch (choice) {
            case UpdateUserDriver::Choice::Install:
                updater.userInitiated_ = true;
                if (updater.staged_ && updater.stagedVersion_ == item.version) {
                    updater.installNow();
                } else {
                    updater.download(item);
                }
                break;
            case UpdateUserDriver::Choice::Skip:
                // Recorded so later timed checks pass this version by.
                updater.defaults_.setString(kSkippedVersionKey, item.version);
                updater.endSession();
                break;
            case UpdateUserDriver::Choice::Later:
                updater.endSession();
                break;
        }
    });
}

void Updater::download(const UpdateItem& item) {
    setPhase(Phase::Downloading);
    // The feed's declared length, capped by kMaxArchiveBytes, becomes the limit, so an archive
    // even one byte longer than declared is refused.
    fetch(item.url, std::min(item.length, kMaxArchiveBytes),
          [this, item](std::optional<QByteArray> body, std::string error) {
              if (!body) {
                  fail(error);
                  return;
              }
              onArchive(item, *body);
          });
}

void Updater::onArchive(const UpdateItem& item, const QByteArray& archive) {
    // The signature is checked over the exact downloaded bytes, using the key decoded in start.
    std::string_view bytes(archive.constData(), static_cast<std::size_t>(archive.size()));
    // Nothing is unpacked before the signature holds.
    if (!publicKey_ || !verifyEd25519(*publicKey_, item.ed25519, bytes)) {
        fail("The update's signature is not valid; it was not installed");
        return;
    }
    std::string error;
    auto staging = installer_.makeStaging(error);
    if (!staging || !installer_.stage(bytes, *staging, item.version, error)) {
        fail(error);
        return;
    }
    // An earlier staged directory at a different path is deleted, so only the newest staged copy
    // stays on disk; errors from the removal are ignored.
    if (staged_ && *staged_ != *staging) {
        std::error_code ignored;
        std::filesystem::remove_all(*staged_, ignored);
    }
    staged_ = *staging;
    stagedVersion_ = item.version;
    logger_.info("Update {} is verified and staged", item.displayVersion);
    // A user-asked session installs and relaunches now. A timed one stays in Staged and gives the
    // delegate a callback that installs on demand.
    if (userInitiated_) {
        installNow();
        return;
    }
    setPhase(Phase::Staged);
    std::weak_ptr<Updater*> weak = self_;
    delegate_.onUpdateStagedForQuit(item, [weak] {
        auto self = weak.lock();
        if (self && *self != nullptr) {
            (*self)->installNow();
        }
    });
    // After the program has taken the staged update over.
    mainQueue_.post([weak] {
        auto self = weak.lock();
        if (self && *self != nullptr) {
            (*self)->delegate_.onUpdateSessionEnd();
        }
    });
}

// Does nothing without a staged copy. If installing fails, staged_ is kept, so fail leaves the
// phase at Staged. After a successful install, a failed relaunch is only logged and the quit still
// runs.
void Updater::installNow() {
    if (!staged_) {
        return;
    }
    std::string error;
    if (!installer_.install(*staged_, error)) {
        fail(error);
        return;
    }
    staged_.reset();
    setPhase(Phase::Idle);
    // The relaunch targets the executable inside the installed bundle path, not the staging
    // directory.
    std::filesystem::path executable = configuration_.bundle / "Contents" / "MacOS" / "Quorvane";
    if (configuration_.relaunch && !configuration_.relaunch(executable, error)) {
        logger_.error("The update is installed but the relaunch failed: {}", error);
    }
    if (configuration_.quit) {
        configuration_.quit();
    }
}

void Updater::installStagedUpdateAtQuit() {
    // At quit there is nobody to tell, so a failure is only logged. Success clears staged_ and
    // does not relaunch.
    if (!staged_) {
        return;
    }
    std::string error;
    if (!installer_.install(*staged_, error)) {
        logger_.error("The staged update could not be installed at quit: {}", error);
        return;
    }
    staged_.reset();
}

void Updater::fail(const std::string& message) {
    logger_.error("Update failed: {}", message);
    // Errors are shown only when the user asked; timed failures are logged and the session ends
    // quietly.
    if (userInitiated_) {
        driver_.showUpdateError(message);
    }
    endSession();
}

void Updater::endSession() {
    // Reset first so that the next session starts as a timed one. A kept staged copy leaves the
    // phase at Staged, which still allows checks.
    userInitiated_ = false;
    setPhase(staged_ ? Phase::Staged : Phase::Idle);
    delegate_.onUpdateSessionEnd();
}

}  // namespace quorvane
