#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/PropertyList.hpp"
#include "SafariPlist/ICloudBookmarksDetection.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistWriteError.hpp"

namespace quorvane {

// The one way this program changes Safari's bookmarks file. A write passes the
// iCloud gate, reads the file, lets the caller change it, and stops there when
// the bookmark structure is the same. Otherwise it backs the file up, writes
// the new content beside it, carries the extended attributes over, renames it
// into place, reads it back and checks it, restores the backup when the
// written file is broken, and records the write in an audit log. When the
// file turns out to have changed after it was read, the write starts over on
// the newer file. Every step prints a numbered "[PlistWriteSafety] " line.
// Not thread-safe: callers run it on the store executor.
class PlistWriteSafetySubsystem {
  public:
    // Gets the root dictionary and the bytes that the pipeline has just read,
    // and returns the whole root dictionary to write. May throw. Runs again
    // on the newer file each time the write starts over.
    using Mutation = std::function<PlistDictionary(PlistDictionary current, std::string_view currentBytes)>;

    struct CurrentPlist {
        std::string bytes;
        PlistDictionary root;
    };

    // A change the caller has made already, on the file as it read it just
    // before. When step 2 reads those very bytes, their parse would be the
    // caller's own, so the pipeline takes the key count and the structural
    // hash from here and writes `changed`; otherwise the mutation runs on
    // what step 2 read.
    struct PreparedChange {
        std::string_view readBytes;
        // Of the root dictionary of `readBytes`, before the change.
        std::size_t readTopLevelKeys = 0;
        std::string readStructuralHash;
        // Moved from when used.
        PlistDictionary* changed = nullptr;
        // Runs just before the new file replaces the old one, with both
        // files' bytes: the caller's last chance to record durably what it is
        // about to do. When it throws, nothing is replaced and the write fails.
        std::function<void(std::string_view oldBytes, std::string_view newBytes)> beforeReplace = nullptr;
    };

    static constexpr const char* kAuditLogName = "plist-write-audit.log";
    // The new file of a write, beside Safari's file until it takes its place.
    static constexpr std::string_view kTemporaryPrefix = ".Bookmarks.plist.new-";
    static constexpr std::string_view kAuditHeader = "# audit-log v1";
    static constexpr std::uintmax_t kAuditLogRotationSize = 10485760;
    static constexpr const char* kErrorDomain = "PlistWriteSafetySubsystem";
    // Code of the error under readFailed(underlying:) of a write given up
    // because the file kept changing.
    static constexpr int kKeepsChangingCode = 101;
    // A write whose file changes after step 2 read it starts over on the
    // newer file, at most this many times in a row. Another program writes
    // the file once per change of its own, a few times in a burst at most;
    // one that has changed it in four rounds running (each a whole read,
    // backup and write, a quarter of a second at 100k bookmarks) rewrites it
    // faster than a write can be made on it, and more rounds would only hold
    // the requests queued behind this one, each leaving a backup behind.
    static constexpr int kMaxStartOvers = 3;

    // The shared backups, the shared detection, Safari's file and the audit log
    // in the shared container.
    static std::shared_ptr<PlistWriteSafetySubsystem> shared();

    PlistWriteSafetySubsystem(std::shared_ptr<PlistBackupManager> backupManager,
                              std::shared_ptr<ICloudBookmarksDetection> iCloudDetection,
                              std::filesystem::path plistURL,
                              std::optional<std::filesystem::path> auditLogURL,
                              Clock& clock = Clock::system());

    PlistBackupManager& backupManager() const { return *backupManager_; }
    ICloudBookmarksDetection& iCloudDetection() const { return *iCloudDetection_; }

    std::filesystem::path plistURL;
    // No audit log is written without one.
    std::optional<std::filesystem::path> auditLogURL;

    // The container's "plist-write-audit.log", none without a container.
    static std::optional<std::filesystem::path> defaultAuditLogURL();

    // Runs the whole pipeline; returns what the mutation returned. Throws PlistWriteError.
    PlistDictionary performWrite(const std::string& description, const Mutation& mutation);
    PlistDictionary performWrite(const std::string& description, const Mutation& mutation,
                                 PreparedChange prepared);

    // The file's bytes and root dictionary. Throws PlatformError (unreadable;
    // domain "PlistWriteSafetySubsystem" code 100 for a root that is no
    // dictionary) or PropertyListError.
    CurrentPlist readCurrentPlist() const;
    // The root dictionary of a property list's bytes, with the errors of readCurrentPlist().
    static PlistDictionary parseRoot(std::string_view bytes);

    // A hash of what the bookmarks are: each item's UUID, parent, title, type
    // and URL, in order. Other keys do not count. Seeded per process.
    static std::string structuralHash(const PlistDictionary& root);

    // Reads the file back and checks it has the expected structure. Throws
    // validationFailed(reason:).
    void validateAfterWrite(const PlistDictionary& expected) const;

    // Copies the source's "user." extended attributes to the destination. A
    // refused attribute is reported and skipped. Throws xattrCopyFailed(reason:)
    // when the attributes cannot be listed.
    static void copyExtendedAttributes(const std::filesystem::path& from, const std::filesystem::path& to);

    // Appends one line to the audit log; failures are printed, never thrown.
    void appendAuditLog(std::string_view oldData, std::string_view newData,
                        std::string_view description) const;
    // Keeps the log and four predecessors (".1" the newest) of about 10 MiB each.
    static void rotateAuditLogIfNeeded(const std::filesystem::path& log);

    static void log(std::string_view text);
    static void logFailure(std::string_view text);

  private:
    struct Validation {
        std::optional<PlistWriteError> failure;
        // The file re-read fine and is a usable bookmarks file, only not ours:
        // someone wrote after us, and their file is left alone.
        bool anotherWriter = false;
    };
    // What the written bytes parse to, checked while the file is put in place.
    struct WrittenCheck {
        Validation validation;
        std::string shortDigest;
    };
    PlistDictionary write(const std::string& description, const Mutation& mutation, PreparedChange* prepared);
    // Steps 2 to 10; nothing when the file changed after step 2 and the
    // write is to start over.
    std::optional<PlistDictionary> writeRound(const std::string& description, const Mutation& mutation,
                                              PreparedChange* prepared, int startOvers,
                                              Clock::MonotonicTime start);
    // Logs a start-over after `startOvers` earlier ones, or fails the write
    // when there have been enough.
    static void startOver(const std::string& step, const std::string& why, int startOvers);
    // Given `known`, the bytes are compared with it as they are read: when
    // they are those bytes, nothing is copied, `*same` is set and the text
    // returned is empty.
    std::string readPlistBytes(const std::string_view* known = nullptr, bool* same = nullptr) const;
    // Parses the bytes into `root` and checks it.
    static Validation check(std::string_view bytes, const std::string& expectedHash, bool ours,
                            PlistDictionary& root);
    // Reads the file back and checks it; when it holds exactly the written
    // bytes, whose check was made already, that check stands.
    Validation validate(const std::string& expectedHash, std::string_view written = {},
                        const Validation* writtenCheck = nullptr) const;
    // The failure for the exception being handled while re-reading.
    static Validation reReadFailure();
    void appendAuditLine(std::string_view oldDigest, std::size_t oldSize, std::string_view newDigest,
                         std::size_t newSize, std::string_view description) const;
    void restoreAfterFailedValidation(const std::filesystem::path& backup,
                                      const PlistWriteError& failure) const;
    std::int64_t elapsedMilliseconds(Clock::MonotonicTime start) const;

    std::shared_ptr<PlistBackupManager> backupManager_;
    std::shared_ptr<ICloudBookmarksDetection> iCloudDetection_;
    Clock& clock_;
};

}  // namespace quorvane
