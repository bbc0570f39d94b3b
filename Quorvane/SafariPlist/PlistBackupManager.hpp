#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/FileSignature.hpp"
#include "SafariPlist/PlistBackupError.hpp"

namespace quorvane {

// Copies of Safari's bookmarks file in the shared container, named after their
// content: "Bookmarks-<UTC time>-<hash>.plist". A content that already has a
// backup is not copied again; its backup is only marked as fresh. The
// directory is private to the user (0700, files 0600): it holds their bookmarks.
class PlistBackupManager {
  public:
    static constexpr const char* kDirectoryName = "bookmarks-backups";
    // Hidden, so that neither listing, pruning nor a restore takes them for backups.
    static constexpr std::string_view kDraftPrefix = ".draft-";
    // A restore's copy, beside the file it is about to replace.
    static constexpr std::string_view kRestorePrefix = ".quorvane-restore-";

    // The container's "bookmarks-backups" directory, none without a container.
    static std::shared_ptr<PlistBackupManager> shared();

    explicit PlistBackupManager(std::optional<std::filesystem::path> backupsDirectoryURL,
                                Clock& clock = Clock::system());

    // The newest this many backups are never pruned.
    std::int64_t minBackupFloor = 30;
    // Beyond the floor, a backup at least this old is pruned.
    double retentionWindowSeconds = 604800.0;

    const std::optional<std::filesystem::path>& backupsDirectoryURL() const { return backupsDirectoryURL_; }

    // The backup that holds the file's current content: an existing one (its
    // modification time set to now) or a new one. The bytes are read once and
    // those very bytes are what the backup holds. Throws PlistBackupError.
    std::filesystem::path createBackup(const std::filesystem::path& source);

    // A backup's bytes written ahead to a hidden file of the backups
    // directory and synced, while the caller does other work. Removed when
    // dropped unless a backup was made of it.
    class Draft {
      public:
        Draft() = default;
        Draft(Draft&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
        Draft& operator=(Draft&& other) noexcept;
        Draft(const Draft&) = delete;
        Draft& operator=(const Draft&) = delete;
        ~Draft();

      private:
        friend class PlistBackupManager;
        std::filesystem::path path_;
    };
    // A draft of `bytes`; an empty one when the backups directory does not
    // exist yet or the draft cannot be written (the backup is then written
    // when it is made). Safe on any thread: it uses only the directory's
    // location. A crash can leave a draft behind as a hidden file.
    Draft draftBackup(std::string_view bytes) const;

    // What a caller that has just read the file knows of it: its bytes, their
    // content hash and, optionally, a draft of them. When the bytes read here
    // are those, the hash is not worked out again and a new backup is the
    // draft renamed into place.
    struct KnownContent {
        std::string_view bytes;
        std::string contentHash;
        Draft draft;
    };
    // What the read that the backup was made of found: whether the source
    // held the known bytes, and which version of it that read opened. A
    // source that held others has those backed up, under their own hash.
    struct SourceRead {
        bool heldKnownBytes = false;
        FileSignature signature;
    };
    std::filesystem::path createBackup(const std::filesystem::path& source, KnownContent known,
                                       SourceRead* read = nullptr);

    // Backups, newest first by modification time; nothing on any failure.
    std::vector<std::filesystem::path> listBackups() const;

    // Deletes the backups beyond the floor that are old enough; the newest
    // always stays. Beyond the floor, backups also go, oldest first, while
    // all of them together (their sizes as the file system gives them) are
    // larger than the size bound: kMinSizeBound, or kSizeBoundFactor times
    // `currentFileBytes` (the bookmarks file just written) when that is
    // larger. Without it, a library written to many times an hour would fill
    // the disk within the retention window. Failures are ignored.
    //
    // `justMade`, the backup the write being pruned after has just made (or
    // refreshed), counts as the newest whatever its date says, so it always
    // stays: it is the only copy of the file as it was before that write.
    // A backup dated ahead of now by at most kBelievablyAhead is believed:
    // it ranks by its date among the others, and the age rule takes it for
    // one made just now.
    // One dated further ahead was made under a clock that has since gone
    // back; its date says nothing of its age, so it ranks below every
    // backup with a believable date. Until the clock passes that date the
    // age rule never finds it old enough: only the size bound removes it,
    // and then before any backup with a believable date.
    void pruneBackups(std::uint64_t currentFileBytes = 0, const std::filesystem::path& justMade = {});
    static constexpr std::uint64_t kMinSizeBound = std::uint64_t{1} << 30;
    static constexpr std::uint64_t kSizeBoundFactor = 20;
    // The dates of backups come from the file system's clock, not ours: a
    // home on a network share dates every fresh backup a few seconds or
    // minutes ahead, and a file server that gets daylight saving or its time
    // zone wrong dates them an hour ahead. Two hours takes in both, with room
    // for the skew on top of that hour. A date within it ranks above older
    // backups only until the clock catches up, two hours at the most; a date
    // further ahead (a clock once set years wrong) would keep its rank, and
    // hold the floor, for as long as it is ahead.
    static constexpr std::chrono::seconds kBelievablyAhead{2 * 60 * 60};

    // Creates the directory (0700) when nothing is there. Throws directoryCreationFailed.
    static void ensureDirectory(const std::filesystem::path& directory);

    // The first 8 bytes of the SHA-256 digest, as 16 lower-case hex digits.
    static std::string shortContentHash(std::string_view bytes);

    // Puts the backup's content in place of the target in one atomic step (a
    // linked target is replaced at the link's end). Throws restoreFailed.
    static void restore(const std::filesystem::path& backup, const std::filesystem::path& target);

  private:
    std::filesystem::path makeBackup(const std::filesystem::path& source, KnownContent* known,
                                     SourceRead* read);
    struct Listed {
        std::filesystem::path path;
        std::optional<Clock::WallTime> modified;
        std::uint64_t size = 0;
    };
    std::vector<Listed> listWithDates() const;
    std::filesystem::path backupLocked(const std::filesystem::path& directory, std::string_view bytes,
                                       const std::string& suffix, Draft* draft);

    std::optional<std::filesystem::path> backupsDirectoryURL_;
    Clock& clock_;
    std::mutex writeLock_;
};

}  // namespace quorvane
