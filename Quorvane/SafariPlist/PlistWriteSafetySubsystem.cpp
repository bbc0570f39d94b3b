#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/BackgroundWork.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileSignature.hpp"
#include "Platform/Log.hpp"
#include "Platform/PlatformError.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "Platform/UnicodeTranscoding.hpp"
#include "Platform/Uuid.hpp"
#include "SafariPlist/ExtendedAttributes.hpp"
#include "SafariPlist/FileReplacement.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

using namespace safari_keys;

namespace {

constexpr std::string_view kDash = " \u2014 ";

// A point where a test may stop the process; errors cannot be injected here.
void crashPoint(std::string_view point) {
    FaultInjection::check(point);
}

// The first 8 hex digits of the SHA-256 digest.
std::string shortDigest(std::string_view bytes) {
    return PlistBackupManager::shortContentHash(bytes).substr(0, 8);
}

// 2026-03-05T14:07:09.123Z
std::string auditTimestamp(Clock::WallTime time) {
    auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds =
        static_cast<std::time_t>(milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000);
    int fraction = static_cast<int>(milliseconds - static_cast<std::int64_t>(seconds) * 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", fraction);
    return text;
}

// Feeds texts so that each carries its own end: "ab"+"c" and "a"+"bc" differ.
class StructureHasher {
  public:
    StructureHasher() : state_(XXH3_createState()) { XXH3_64bits_reset_withSeed(state_, seed()); }
    ~StructureHasher() { XXH3_freeState(state_); }
    StructureHasher(const StructureHasher&) = delete;
    StructureHasher& operator=(const StructureHasher&) = delete;

    // The hash is the same however its input is split: the many short texts
    // go in a few large pieces, each taken at far less cost per byte.
    void feed(std::string_view text) {
        const std::uint64_t length = text.size();
        if (sizeof length + text.size() > buffer_.size() - used_) {
            flush();
        }
        std::memcpy(buffer_.data() + used_, &length, sizeof length);
        used_ += sizeof length;
        if (text.size() > buffer_.size() - used_) {
            flush();
            XXH3_64bits_update(state_, text.data(), text.size());
            return;
        }
        if (!text.empty()) {
            std::memcpy(buffer_.data() + used_, text.data(), text.size());
        }
        used_ += text.size();
    }

    void walk(const PlistArray& items, std::string_view parent) {
        for (const PlistValue& value : items) {
            const PlistDictionary& item = *value.dictionary();
            std::string_view uuid = stringOf(item.find(kUuid));
            std::string_view title;
            if (const PlistValue* t = item.find(kTitle); t != nullptr && t->string()) {
                title = *t->string();
            } else if (const PlistValue* uri = item.find(kUriDictionary);
                       uri != nullptr && uri->dictionary()) {
                title = stringOf(uri->dictionary()->find(kUriTitle));
            }
            feed(uuid);
            feed(parent);
            feed(title);
            feed(stringOf(item.find(kType)));
            if (const PlistValue* url = item.find(kUrlString); url != nullptr && url->string()) {
                feed(*url->string());
            }
            if (const PlistArray* children = PlistBridge::itemArray(item.find(kChildren))) {
                walk(*children, uuid);
            }
        }
    }

    std::int64_t digest() {
        flush();
        return static_cast<std::int64_t>(XXH3_64bits_digest(state_));
    }

  private:
    static std::string_view stringOf(const PlistValue* value) {
        if (value != nullptr) {
            if (auto text = value->string()) {
                return *text;
            }
        }
        return {};
    }
    static std::uint64_t seed() {
        static const std::uint64_t value = [] {
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }();
        return value;
    }

    void flush() {
        XXH3_64bits_update(state_, buffer_.data(), used_);
        used_ = 0;
    }

    XXH3_state_t* state_;
    std::array<char, 16384> buffer_;
    std::size_t used_ = 0;
};

}  // namespace

std::shared_ptr<PlistWriteSafetySubsystem> PlistWriteSafetySubsystem::shared() {
    static const std::shared_ptr<PlistWriteSafetySubsystem> instance =
        std::make_shared<PlistWriteSafetySubsystem>(
            PlistBackupManager::shared(), ICloudBookmarksDetection::shared(),
            ICloudBookmarksDetection::defaultBookmarksPlistURL(), defaultAuditLogURL());
    return instance;
}

PlistWriteSafetySubsystem::PlistWriteSafetySubsystem(
    std::shared_ptr<PlistBackupManager> backupManager,
    std::shared_ptr<ICloudBookmarksDetection> iCloudDetection, std::filesystem::path plistURL_,
    std::optional<std::filesystem::path> auditLogURL_, Clock& clock)
    : plistURL(std::move(plistURL_)),
      auditLogURL(std::move(auditLogURL_)),
      backupManager_(std::move(backupManager)),
      iCloudDetection_(std::move(iCloudDetection)),
      clock_(clock) {}

std::optional<std::filesystem::path> PlistWriteSafetySubsystem::defaultAuditLogURL() {
    if (const auto& container = AppGroupManager::shared().containerURL()) {
        return *container / kAuditLogName;
    }
    return std::nullopt;
}

void PlistWriteSafetySubsystem::log(std::string_view text) {
    printLine("[PlistWriteSafety] " + std::string(text));
}

void PlistWriteSafetySubsystem::logFailure(std::string_view text) {
    printLine("[PlistWriteSafety] FAILURE: " + std::string(text));
}

std::int64_t PlistWriteSafetySubsystem::elapsedMilliseconds(Clock::MonotonicTime start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - start).count();
}

PlistDictionary PlistWriteSafetySubsystem::performWrite(const std::string& description,
                                                        const Mutation& mutation) {
    return write(description, mutation, nullptr);
}

PlistDictionary PlistWriteSafetySubsystem::performWrite(const std::string& description,
                                                        const Mutation& mutation, PreparedChange prepared) {
    return write(description, mutation, &prepared);
}

PlistDictionary PlistWriteSafetySubsystem::write(const std::string& description, const Mutation& mutation,
                                                 PreparedChange* prepared) {
    const Clock::MonotonicTime start = clock_.monotonicNow();
    log("step 0: write start" + std::string(kDash) + description);

    // Step 1: the iCloud gate.
    const ICloudBookmarksDetectionState state = iCloudDetection_->detectState();
    log("step 1: iCloud detect = " + std::string(rawValue(state)));
    if (state != ICloudBookmarksDetectionState::absent) {
        std::optional<ICloudOptInRecord> record = iCloudDetection_->readOptInRecord();
        if (record && record->userChoice == ICloudOptInChoice::disabled) {
            logFailure("step 1: write blocked" + std::string(kDash) + "user explicitly opted out");
            throw PlistWriteError::userDidNotOptIn();
        }
        if (record) {
            log("step 1: iCloud detected but user opted in" + std::string(kDash) + "proceeding");
        } else {
            log(std::string("step 1: iCloud detected (") +
                (state == ICloudBookmarksDetectionState::active ? "active" : "likely") +
                ") but no opt-in record" + std::string(kDash) +
                "allowing writes by default (opt-in dialog is future work)");
        }
    }

    // Steps 2 to 8 go again, on the file as it is then, whenever the file
    // turns out to have changed after step 2 read it: the change is made on
    // what another program wrote, never written over it.
    for (int startOvers = 0;; ++startOvers) {
        if (std::optional<PlistDictionary> written =
                writeRound(description, mutation, prepared, startOvers, start)) {
            return std::move(*written);
        }
    }
}

void PlistWriteSafetySubsystem::startOver(const std::string& step, const std::string& why, int startOvers) {
    if (startOvers >= kMaxStartOvers) {
        logFailure(step + ": " + why + std::string(kDash) + "the file keeps changing; giving up after " +
                   std::to_string(startOvers) + " start-overs in a row, nothing replaced");
        throw PlistWriteError::readFailed(UnderlyingError::of(
            PlatformError(kErrorDomain, kKeepsChangingCode,
                          "the bookmarks file keeps changing: it changed " + std::to_string(startOvers + 1) +
                              " times in a row while a write was made on it, which replaced nothing")));
    }
    log(step + ": " + why + std::string(kDash) + "starting over from step 2 (" +
        std::to_string(startOvers + 1) + " of " + std::to_string(kMaxStartOvers) + ")");
}

std::optional<PlistDictionary> PlistWriteSafetySubsystem::writeRound(const std::string& description,
                                                                     const Mutation& mutation,
                                                                     PreparedChange* prepared, int startOvers,
                                                                     Clock::MonotonicTime start) {
    // Step 2: what is on disk now. The same bytes as the prepared change was
    // made on parse to the same dictionary, so they are not parsed again.
    // After a start-over they are not what the file holds: the mutation runs.
    crashPoint("plistWrite.beforeRead");
    const PreparedChange* asRead = startOvers == 0 ? prepared : nullptr;
    // Those bytes are compared as they are read, and not copied again.
    CurrentPlist current;
    bool asPrepared = false;
    std::string_view currentBytes;
    try {
        current.bytes = readPlistBytes(asRead != nullptr ? &asRead->readBytes : nullptr, &asPrepared);
        currentBytes = asPrepared ? asRead->readBytes : std::string_view(current.bytes);
        if (!asPrepared) {
            current.root = parseRoot(current.bytes);
        }
    } catch (...) {
        UnderlyingError error = UnderlyingError::current();
        logFailure("step 2: read failed: " + error.description());
        throw PlistWriteError::readFailed(std::move(error));
    }
    log("step 2: read current plist (" +
        std::to_string(asPrepared ? asRead->readTopLevelKeys : current.root.size()) + " top-level keys, " +
        std::to_string(currentBytes.size()) + " bytes)");
    // Step 5 backs up these bytes when the file still holds them, and the
    // audit line needs their digest: both are made ready meanwhile.
    struct BackupAhead {
        std::string contentHash;
        PlistBackupManager::Draft draft;
    };
    std::future<BackupAhead> backupAhead = startInBackground([this, bytes = currentBytes] {
        return BackupAhead{PlistBackupManager::shortContentHash(bytes), backupManager_->draftBackup(bytes)};
    });

    // Step 3: the change, and whether it changes any bookmark at all.
    const std::string oldHash = asPrepared ? asRead->readStructuralHash : structuralHash(current.root);
    PlistDictionary changed;
    try {
        if (asPrepared) {
            changed = std::move(*prepared->changed);
        } else {
            changed = mutation(std::move(current.root), currentBytes);
        }
    } catch (...) {
        UnderlyingError error = UnderlyingError::current();
        logFailure("step 3: mutation failed: " + error.description());
        throw PlistWriteError::mutationFailed(std::move(error));
    }
    log("step 3: mutation applied (" + std::to_string(changed.size()) + " top-level keys)");

    // The unchanged test and step 4 both only read the new dictionary: the
    // bytes are made while it is hashed, and dropped when nothing changed.
    std::string newBytes;
    std::exception_ptr serializationError;
    std::string newHash;
    {
        PlistValue root(std::move(changed));
        std::future<std::string> hashing =
            startInBackground([&root] { return structuralHash(*root.dictionary()); });
        try {
            newBytes = PropertyListSerialization::write(root);
        } catch (...) {
            serializationError = std::current_exception();
        }
        newHash = hashing.get();
        changed = std::move(*root.dictionary());
    }
    if (newHash == oldHash) {
        log("D1: structural hash unchanged" + std::string(kDash) + "skipping backup + write (" +
            std::to_string(elapsedMilliseconds(start)) + "ms)");
        return changed;
    }

    // Step 4.
    if (serializationError) {
        UnderlyingError error(serializationError);
        logFailure("step 4: serialization failed: " + error.description());
        throw PlistWriteError::serializationFailed(std::move(error));
    }
    log("step 4: serialized (" + std::to_string(newBytes.size()) + " bytes)");
    // What these bytes parse to does not depend on where they are: it is
    // worked out while the backup is made and the file put in place, and
    // stands for the re-read of step 9 when that finds exactly these bytes.
    // Its parse is torn down after the result is handed over, by its own
    // thread, which nothing waits for; every way out of here waits for the
    // result, so the thread is done with these locals before they go.
    // The digest is made beside the parse, which is the longer of the two.
    std::future<WrittenCheck> writtenCheck = startDetached([&newBytes, &newHash] {
        std::future<std::string> digest = startInBackground([&newBytes] { return shortDigest(newBytes); });
        PlistDictionary parsed;
        Validation validation = check(newBytes, newHash, true, parsed);
        WrittenCheck result{std::move(validation), digest.get()};
        return std::pair(std::move(result), std::move(parsed));
    });
    const ResultAwaited awaited(writtenCheck);

    // Step 5. Its read is the last one before the swap; the file must still
    // hold what step 2 read, or the change was made on a version that is gone.
    crashPoint("plistWrite.beforeBackup");
    std::filesystem::path backup;
    BackupAhead ahead = backupAhead.get();
    const std::string oldContentHash = ahead.contentHash;
    PlistBackupManager::SourceRead backedUp;
    try {
        backup = backupManager_->createBackup(
            plistURL, {currentBytes, oldContentHash, std::move(ahead.draft)}, &backedUp);
    } catch (...) {
        UnderlyingError error = UnderlyingError::current();
        logFailure("step 5: backup failed: " + error.description() + std::string(kDash) + "aborting write");
        throw PlistWriteError::backupCreationFailed(std::move(error));
    }
    log("step 5: backup created at " + backup.filename().string());
    if (!backedUp.heldKnownBytes) {
        // That backup holds the other program's version, named for it, and stays.
        startOver("step 5", "the file changed after step 2 was read; the backup holds it as it is now",
                  startOvers);
        return std::nullopt;
    }
    crashPoint("plistWrite.afterBackup");

    // Step 6: the new content beside the file (beside a link's target, so the
    // rename stays within one directory and the link stays a link).
    const std::filesystem::path target = file_replacement::replacementTarget(plistURL);
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    const std::filesystem::path temporary = directory / (std::string(kTemporaryPrefix) + makeUuidString());
    try {
        file_replacement::writeNewFile(temporary, newBytes, file_replacement::modeToKeep(target, 0600),
                                       "plistWrite.temp");
    } catch (...) {
        UnderlyingError error = UnderlyingError::current();
        file_replacement::removeQuietly(temporary);
        logFailure("step 6: temp write failed: " + error.description());
        throw PlistWriteError::atomicReplaceFailed(std::move(error));
    }
    log("step 6: wrote temp file at " + temporary.filename().string());

    // Step 7.
    try {
        copyExtendedAttributes(plistURL, temporary);
        log("step 7: xattrs copied");
    } catch (const PlistWriteError& e) {
        log("step 7: xattr copy failed (proceeding): " + e.caseDescription());
    }

    // Step 8. Only the version of the file that step 5 read is written over.
    // Whether another program has replaced or rewritten it since is asked of
    // the file system (a stat, not a lock: nothing here may make the other
    // program wait), and then the write starts over. A change in the moment
    // between that look and the rename can still be lost; one after the
    // rename is found by step 9.
    bool changedSinceRead = false;
    try {
        if (prepared != nullptr && prepared->beforeReplace) {
            prepared->beforeReplace(currentBytes, newBytes);
            crashPoint("plistWrite.afterRecord");
        }
        if (int injected = FaultInjection::check("plistWrite.replace")) {
            throw PlatformError::posix(injected, "could not replace \"" + target.string() + "\"");
        }
        changedSinceRead = fileSignature(plistURL) != backedUp.signature;
        if (!changedSinceRead) {
            file_replacement::renameDurably(temporary, target);
        }
    } catch (...) {
        UnderlyingError error = UnderlyingError::current();
        file_replacement::removeQuietly(temporary);
        logFailure("step 8: atomic replace failed: " + error.description());
        throw PlistWriteError::atomicReplaceFailed(std::move(error));
    }
    if (changedSinceRead) {
        file_replacement::removeQuietly(temporary);
        startOver("step 8", "the file changed after it was read", startOvers);
        return std::nullopt;
    }
    log("step 8: atomic replace succeeded");
    crashPoint("plistWrite.afterReplace");

    // Step 9.
    const WrittenCheck checked = writtenCheck.get();
    Validation validation = validate(newHash, newBytes, &checked.validation);
    if (validation.failure) {
        if (validation.anotherWriter) {
            logFailure("step 9: validation failed: " + validation.failure->caseDescription() +
                       std::string(kDash) + "another writer replaced the file; leaving it in place");
            throw *validation.failure;
        }
        restoreAfterFailedValidation(backup, *validation.failure);
    }
    log("step 9: validation passed");
    crashPoint("plistWrite.beforeAudit");
    // The bytes this round read are the ones the swap replaced: steps 5 and 8
    // found no other version in between.
    appendAuditLine(oldContentHash.substr(0, 8), currentBytes.size(), checked.shortDigest, newBytes.size(),
                    description);
    log("step 9b: audit-log append attempted");

    // Step 10.
    crashPoint("plistWrite.beforePrune");
    backupManager_->pruneBackups(newBytes.size(), backup);
    log("step 10: prune complete");

    log("SUCCESS: " + description + " (backup: " + backup.filename().string() +
        ", duration: " + std::to_string(elapsedMilliseconds(start)) + "ms)");
    return changed;
}

void PlistWriteSafetySubsystem::restoreAfterFailedValidation(const std::filesystem::path& backup,
                                                             const PlistWriteError& failure) const {
    logFailure("step 9: validation failed: " + failure.caseDescription() + std::string(kDash) +
               "restoring from backup");
    try {
        PlistBackupManager::restore(backup, plistURL);
    } catch (const PlistBackupError& e) {
        logFailure("step 9: restore failed: " + e.caseDescription() + std::string(kDash) + "catastrophic");
        throw PlistWriteError::validationFailedAndRestoreFailed("restore failed: " + e.caseDescription());
    }
    crashPoint("plistWrite.afterRestore");
    std::size_t keys = 0;
    try {
        keys = readCurrentPlist().root.size();
    } catch (...) {
        keys = 0;
    }
    if (keys > 0) {
        log("step 9: restore succeeded");
        throw failure;
    }
    logFailure("step 9: restore parsed as empty" + std::string(kDash) + "catastrophic");
    throw PlistWriteError::validationFailedAndRestoreFailed(
        "restore from backup produced an unreadable plist");
}

std::string PlistWriteSafetySubsystem::readPlistBytes(const std::string_view* known, bool* same) const {
    int readError = 0;
    bool unchanged = false;
    std::optional<std::string> bytes =
        known != nullptr
            ? readWholeFileUnlessSame(plistURL, *known, unchanged, &readError, kMaxBookmarksFileBytes)
            : readWholeFile(plistURL, &readError, kMaxBookmarksFileBytes);
    if (!bytes) {
        throw PlatformError::posix(readError, "could not read \"" + plistURL.string() + "\"");
    }
    if (same != nullptr) {
        *same = unchanged;
    }
    return std::move(*bytes);
}

PlistDictionary PlistWriteSafetySubsystem::parseRoot(std::string_view bytes) {
    PlistValue root = PropertyListSerialization::read(bytes);
    PlistDictionary* dictionary = root.dictionary();
    if (dictionary == nullptr) {
        throw PlatformError(kErrorDomain, 100, "plist root is not a dictionary");
    }
    return std::move(*dictionary);
}

PlistWriteSafetySubsystem::CurrentPlist PlistWriteSafetySubsystem::readCurrentPlist() const {
    CurrentPlist current;
    current.bytes = readPlistBytes();
    current.root = parseRoot(current.bytes);
    return current;
}

std::string PlistWriteSafetySubsystem::structuralHash(const PlistDictionary& root) {
    StructureHasher hasher;
    if (const PlistArray* children = PlistBridge::itemArray(root.find(kChildren))) {
        hasher.walk(*children, "ROOT");
    }
    return std::to_string(hasher.digest());
}

PlistWriteSafetySubsystem::Validation PlistWriteSafetySubsystem::reReadFailure() {
    return {PlistWriteError::validationFailed("post-write re-read failed: " +
                                              UnderlyingError::describe(std::current_exception())),
            false};
}

// A hash mismatch in bytes that are not ours means someone wrote after us.
PlistWriteSafetySubsystem::Validation PlistWriteSafetySubsystem::check(std::string_view bytes,
                                                                       const std::string& expectedHash,
                                                                       bool ours, PlistDictionary& root) {
    try {
        root = parseRoot(bytes);
    } catch (...) {
        return reReadFailure();
    }
    if (PlistBridge::itemArray(root.find(kChildren)) == nullptr) {
        return {PlistWriteError::validationFailed("missing or wrong-typed Children array at root"), false};
    }
    std::string actual = structuralHash(root);
    if (actual != expectedHash) {
        return {PlistWriteError::validationFailed("structural hash mismatch: expected " + expectedHash +
                                                  ", got " + actual),
                !ours};
    }
    return {};
}

PlistWriteSafetySubsystem::Validation PlistWriteSafetySubsystem::validate(
    const std::string& expectedHash, std::string_view written, const Validation* writtenCheck) const {
    std::string bytes;
    bool same = false;
    try {
        bytes = readPlistBytes(writtenCheck != nullptr ? &written : nullptr, &same);
    } catch (...) {
        return reReadFailure();
    }
    if (same) {
        // The parser gives the same for the same bytes: the check made aside
        // is the check of what was read back.
        return *writtenCheck;
    }
    PlistDictionary root;
    return check(bytes, expectedHash, false, root);
}

void PlistWriteSafetySubsystem::validateAfterWrite(const PlistDictionary& expected) const {
    Validation validation = validate(structuralHash(expected));
    if (validation.failure) {
        throw *validation.failure;
    }
}

void PlistWriteSafetySubsystem::copyExtendedAttributes(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    if (!isValidUtf8(from.native()) || !isValidUtf8(to.native())) {
        throw PlistWriteError::xattrCopyFailed("non-utf8 path");
    }
    int listError = 0;
    std::optional<std::string> list = extended_attributes::nameList(from, &listError);
    if (!list) {
        throw PlistWriteError::xattrCopyFailed("listxattr failed errno=" + std::to_string(listError));
    }
    for (const std::string& name : extended_attributes::namesInList(*list)) {
        if (!name.starts_with(extended_attributes::kUserNamespace)) {
            continue;
        }
        std::optional<std::string> value = extended_attributes::value(from, name);
        if (!value) {
            continue;
        }
        int error = FaultInjection::check("plistWrite.setxattr:" + name);
        if (error == 0 && ::setxattr(to.c_str(), name.c_str(), value->data(), value->size(), 0) != 0) {
            error = errno;
        }
        if (error != 0) {
            printLine("[PlistWriteSafety] setxattr failed for " + name + ": errno=" + std::to_string(error));
        }
    }
}

void PlistWriteSafetySubsystem::rotateAuditLogIfNeeded(const std::filesystem::path& log) {
    struct stat info {};
    if (::stat(log.c_str(), &info) != 0) {
        return;
    }
    if (static_cast<std::uintmax_t>(info.st_size) <= kAuditLogRotationSize) {
        return;
    }
    const std::string base = log.string();
    ::unlink((base + ".4").c_str());
    for (int n = 3; n >= 1; --n) {
        ::rename((base + "." + std::to_string(n)).c_str(), (base + "." + std::to_string(n + 1)).c_str());
    }
    ::rename(base.c_str(), (base + ".1").c_str());
    writeFileAtomically(log, std::string(kAuditHeader) + "\n");
}

void PlistWriteSafetySubsystem::appendAuditLog(std::string_view oldData, std::string_view newData,
                                               std::string_view description) const {
    if (!auditLogURL) {
        return;
    }
    appendAuditLine(shortDigest(oldData), oldData.size(), shortDigest(newData), newData.size(), description);
}

void PlistWriteSafetySubsystem::appendAuditLine(std::string_view oldDigest, std::size_t oldSize,
                                                std::string_view newDigest, std::size_t newSize,
                                                std::string_view description) const {
    if (!auditLogURL) {
        return;
    }
    const std::filesystem::path& log = *auditLogURL;
    auto report = [](const std::string& error) { printLine("[PlistAuditLog] append failed: " + error); };
    std::error_code ignored;
    if (std::filesystem::exists(log, ignored)) {
        rotateAuditLogIfNeeded(log);
    }
    // The description carries titles from the web extension: quoting escapes
    // quotes, backslashes and control characters, so no text can end the line
    // early and forge another.
    std::string line = auditTimestamp(clock_.now()) + " | sha256:" + std::string(oldDigest) +
                       " \u2192 sha256:" + std::string(newDigest) + " | bytes:" + std::to_string(oldSize) +
                       "\u2192" + std::to_string(newSize) + " | " + quotedPayload(description) + "\n";
    if (!std::filesystem::exists(log, ignored)) {
        std::error_code error;
        if (log.has_parent_path()) {
            std::filesystem::create_directories(log.parent_path(), error);
        }
        if (error) {
            report(
                PlatformError::posix(error.value(), "could not create \"" + log.parent_path().string() + "\"")
                    .what());
            return;
        }
        std::string failure;
        if (!writeFileAtomically(log, std::string(kAuditHeader) + "\n", &failure)) {
            report(failure);
            return;
        }
    }
    int fd = openForAppending(log, false);
    if (fd < 0) {
        report(PlatformError::posix(errno, "could not open \"" + log.string() + "\"").what());
        return;
    }
    if (!writeAll(fd, line)) {
        int error = errno;
        ::close(fd);
        report(PlatformError::posix(error, "could not write \"" + log.string() + "\"").what());
        return;
    }
    ::close(fd);
}

}  // namespace quorvane
