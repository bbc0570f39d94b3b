/*
 * Keeps copies of Safari's bookmarks file in a private directory of the shared container, restores
 * one over the live file, and prunes old ones. makeBackup reads the source and names the copy by
 * its UTC time and a 16-character content hash. Under writeLock_, it either refreshes an existing
 * backup with that hash or writes a new one; when the caller's known bytes matched, it takes over
 * a prepared Draft by renaming it. pruneBackups lists backups newest first, reranks them by how
 * far their dates can be believed, and removes old ones beyond a floor, then more while their
 * total size exceeds a bound. restore writes a temporary file next to the target and renames it
 * durably into place.
 */
#include "SafariPlist/PlistBackupManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileNames.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Platform/PlatformError.hpp"
#include "Platform/Uuid.hpp"
#include "SafariPlist/FileReplacement.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

namespace {

// Backup names are "Bookmarks-<time>-<hash>.plist". When the time-named file is already taken,
// "-<nanoseconds>" goes before ".plist". Listing and pruning recognise backups by this prefix and
// the extension.
constexpr std::string_view kBackupPrefix = "Bookmarks-";

// 2026-03-05T14-07-09Z: the UTC time with whole seconds, ":" made "-".
std::string fileNameTime(Clock::WallTime time) {
    // The time is floored to whole seconds before to_time_t, and gmtime_r gives UTC, so names do
    // not depend on the local time zone.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return text;
}

bool isBackupName(const std::string& name) {
    return name.starts_with(kBackupPrefix) && std::filesystem::path(name).extension() == ".plist";
}

// The modification time (none when it cannot be read) and the size (0 then).
std::pair<std::optional<Clock::WallTime>, std::uint64_t> modificationTimeAndSize(
    const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {std::nullopt, 0};
    }
    auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return {Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(since)),
            static_cast<std::uint64_t>(info.st_size)};
}

// The directory's visible entries, in the platform's order; nothing on failure.
std::vector<std::filesystem::path> visibleEntries(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) {
        return {};
    }
    // An error during iteration throws away everything found so far, so a partial listing is never
    // returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return {};
        }
        std::string name = it->path().filename().string();
        // Names starting with "." are skipped, so hidden files in the directory are never listed.
        if (!name.empty() && name.front() != '.') {
            entries.push_back(it->path());
        }
    }
    return entries;
}

}  // namespace

std::shared_ptr<PlistBackupManager> PlistBackupManager::shared() {
    static const std::shared_ptr<PlistBackupManager> instance = [] {
        std::optional<std::filesystem::path> directory;
        // The container is looked up once, on the first call. Without one the directory stays
        // unset, and makeBackup then throws containerUnavailable.
        if (const auto& container = AppGroupManager::shared().containerURL()) {
            directory = *container / kDirectoryName;
        }
        return std::make_shared<PlistBackupManager>(directory);
    }();
    return instance;
}

PlistBackupManager::PlistBackupManager(std::optional<std::filesystem::path> backupsDirectoryURL, Clock& clock)
    : backupsDirectoryURL_(std::move(backupsDirectoryURL)), clock_(clock) {}

void PlistBackupManager::ensureDirectory(const std::filesystem::path& directory) {
    struct stat existing {};
    // lstat does not follow links, so even a dangling link counts as something existing and no
    // parents are created for it. Errors from creating the parents are ignored here;
    // ensurePrivateDirectory decides whether the call fails.
    if (::lstat(directory.c_str(), &existing) != 0) {
        if (int injected = FaultInjection::check("plistBackup.ensureDirectory")) {
            throw PlistBackupError::directoryCreationFailed(UnderlyingError::of(PlatformError::posix(
                injected, "could not create the directory \"" + directory.string() + "\"")));
        }
        std::error_code ignored;
        std::filesystem::create_directories(directory.parent_path(), ignored);
    }
    // Only a directory of our own that nobody else can use: backups hold
    // every bookmark, and a link in its place would put them elsewhere.
    std::string why;
    if (!ensurePrivateDirectory(directory, &why)) {
        throw PlistBackupError::directoryCreationFailed(UnderlyingError::of(PlatformError::posix(
            EACCES, "could not use the directory \"" + directory.string() + "\": " + why)));
    }
}

std::string PlistBackupManager::shortContentHash(std::string_view bytes) {
    // Keeps the first 16 hex characters (64 bits) of the SHA-256 digest. The name suffix uses it
    // to spot a backup that already holds the same bytes.
    return sha256Hex(bytes).substr(0, 16);
}

// Deletes this draft's own file before taking the other's path, then clears the source. Only one
// Draft ever owns, and deletes, a given file.
PlistBackupManager::Draft& PlistBackupManager::Draft::operator=(Draft&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            file_replacement::removeQuietly(path_);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

// A draft that was never taken over by a rename deletes its file, so unused drafts leave nothing
// behind.
PlistBackupManager::Draft::~Draft() {
    if (!path_.empty()) {
        file_replacement::removeQuietly(path_);
    }
}

// Writes a synced copy of `bytes` ahead of time, under a random name in the backup directory. With
// no existing directory, or on any write error, it returns an empty Draft, which backupLocked
// treats like no draft. The empty prefix turns off the injection points.
PlistBackupManager::Draft PlistBackupManager::draftBackup(std::string_view bytes) const {
    Draft draft;
    std::error_code error;
    if (!backupsDirectoryURL_ || !std::filesystem::is_directory(*backupsDirectoryURL_, error)) {
        return draft;
    }
    const std::filesystem::path path = *backupsDirectoryURL_ / (std::string(kDraftPrefix) + makeUuidString());
    try {
        file_replacement::writeNewFile(path, bytes, 0600, "");
    } catch (const PlatformError&) {
        // writeNewFile may leave a partly written file behind, so it is removed before returning
        // the empty draft.
        file_replacement::removeQuietly(path);
        return draft;
    }
    draft.path_ = path;
    return draft;
}

std::filesystem::path PlistBackupManager::createBackup(const std::filesystem::path& source) {
    // Without known content the source is read in full and hashed here.
    return makeBackup(source, nullptr, nullptr);
}

std::filesystem::path PlistBackupManager::createBackup(const std::filesystem::path& source,
                                                       KnownContent known, SourceRead* read) {
    return makeBackup(source, &known, read);
}

std::filesystem::path PlistBackupManager::makeBackup(const std::filesystem::path& source, KnownContent* known,
                                                     SourceRead* read) {
    if (!backupsDirectoryURL_) {
        throw PlistBackupError::containerUnavailable();
    }
    ensureDirectory(*backupsDirectoryURL_);
    // Checked first, so a file that cannot be read fails with sourceUnreadable before any other
    // work.
    if (::access(source.c_str(), R_OK) != 0) {
        throw PlistBackupError::sourceUnreadable(source.string());
    }
    // What the caller knows counts only for the very bytes read here; those
    // are compared as they are read, not copied.
    bool same = false;
    // If opening or reading fails, both of which are given kMaxBookmarksFileBytes, `bytes` stays
    // empty and the source is reported unreadable.
    std::optional<ReadableFile> file = ReadableFile::open(source, nullptr, kMaxBookmarksFileBytes);
    std::optional<std::string> bytes;
    if (file) {
        bytes = known != nullptr
                    ? readWholeFileUnlessSame(*file, known->bytes, same, nullptr, kMaxBookmarksFileBytes)
                    : readWholeFile(*file, nullptr, kMaxBookmarksFileBytes);
    }
    if (!bytes) {
        throw PlistBackupError::sourceUnreadable(source.string());
    }
    // Tells the caller whether its known bytes were what the file held, and gives the signature of
    // the file exactly as it was opened.
    if (read != nullptr) {
        read->heldKnownBytes = same;
        read->signature = file->signature();
    }
    // Without a match, the caller's hash and draft describe other bytes. Both are dropped, and the
    // content read here is hashed afresh.
    if (!same) {
        known = nullptr;
    }
    const std::string_view content = same ? known->bytes : std::string_view(*bytes);
    std::string suffix = "-";
    // The suffix is "-" + 16 hex characters + ".plist", for example "-0123456789abcdef.plist".
    // That suffix is what backupLocked matches against existing names.
    suffix.append(known != nullptr ? known->contentHash : shortContentHash(content)).append(".plist");
    // The lock spans the search for an existing backup and the write, so two backups of the same
    // content cannot both create a file.
    std::lock_guard lock(writeLock_);
    return backupLocked(*backupsDirectoryURL_, content, suffix, known != nullptr ? &known->draft : nullptr);
}

std::filesystem::path PlistBackupManager::backupLocked(const std::filesystem::path& directory,
                                                       std::string_view bytes, const std::string& suffix,
                                                       Draft* draft) {
    // A backup whose name ends with the same hash suffix already holds these bytes. Instead of
    // writing a second copy, its modification time is set to now, so it ranks newest and survives
    // pruning. A failed refresh is only logged, and that entry is still returned.
    for (const auto& entry : visibleEntries(directory)) {
        std::string name = entry.filename().string();
        std::error_code notRegular;
        if (!name.starts_with(kBackupPrefix) || !name.ends_with(suffix) ||
            !std::filesystem::is_regular_file(entry, notRegular)) {
            continue;
        }
        auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
        // UTIME_OMIT leaves the access time alone. The clock's now is split into seconds and
        // nanoseconds: 1'700'000'000'123'456'789 ns gives 1700000000 s and 123456789 ns.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(now / 1'000'000'000);
        times[1].tv_nsec = static_cast<long>(now % 1'000'000'000);
        int error = FaultInjection::check("plistBackup.refresh");
        if (error == 0 && ::utimensat(AT_FDCWD, entry.c_str(), times, 0) != 0) {
            error = errno;
        }
        if (error != 0) {
            Logger("PlistBackupManager")
                .error("PlistBackupManager: mtime refresh failed for {}: {}", name,
                       PlatformError::posix(error, "could not set the modification date").what());
        }
        return entry;
    }

    std::filesystem::path target =
        directory / (std::string(kBackupPrefix) + fileNameTime(clock_.now()) + suffix);
    std::error_code ignored;
    // A name already taken within the same second gets the clock's nanoseconds inserted:
    // "…-<hash>.plist" becomes "…-<hash>-<ns>.plist".
    if (std::filesystem::exists(target, ignored)) {
        auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
        std::string name = target.filename().string();
        name = name.substr(0, name.size() - std::string_view(".plist").size()) + "-" +
               std::to_string(nanoseconds) + ".plist";
        target = directory / name;
    }
    // The bytes that were hashed are the bytes written: a second read of the
    // source could see a newer file than the name says.
    std::string error;
    if (int injected = FaultInjection::check("plistBackup.write")) {
        throw PlistBackupError::backupFailed(UnderlyingError::of(
            PlatformError::posix(injected, "could not write \"" + target.string() + "\"")));
    }
    // A draft holds these bytes already, synced: it only needs its name.
    if (draft != nullptr && !draft->path_.empty() && ::rename(draft->path_.c_str(), target.c_str()) == 0) {
        draft->path_.clear();
        // Syncing the directory makes the draft's new name survive a crash.
        file_replacement::syncDirectory(directory);
        return target;
    }
    // Only the message from writeFileAtomically is kept; the wrapped PlatformError carries code 0.
    if (!writeFileAtomically(target, bytes, &error, 0600)) {
        throw PlistBackupError::backupFailed(
            UnderlyingError::of(PlatformError(PlatformError::kPosixDomain, 0, error)));
    }
    return target;
}

std::vector<PlistBackupManager::Listed> PlistBackupManager::listWithDates() const {
    std::error_code error;
    // When the directory is unset or missing, the list is empty.
    if (!backupsDirectoryURL_ || !std::filesystem::exists(*backupsDirectoryURL_, error)) {
        return {};
    }
    std::vector<Listed> listed;
    for (auto& entry : visibleEntries(*backupsDirectoryURL_)) {
        if (isBackupName(entry.filename().string())) {
            auto [modified, size] = modificationTimeAndSize(entry);
            listed.push_back({entry, modified, size});
        }
    }
    // An unreadable date counts as the distant past: last, and old enough to prune.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        // Sorted by date, newest first. The sort is stable, so equal dates keep the directory's
        // order.
        return a.modified.value_or(Clock::WallTime::min()) > b.modified.value_or(Clock::WallTime::min());
    });
    return listed;
}

std::vector<std::filesystem::path> PlistBackupManager::listBackups() const {
    std::vector<std::filesystem::path> paths;
    for (auto& entry : listWithDates()) {
        paths.push_back(std::move(entry.path));
    }
    return paths;
}

void PlistBackupManager::pruneBackups(std::uint64_t currentFileBytes, const std::filesystem::path& justMade) {
    std::vector<Listed> listed = listWithDates();
    if (listed.empty()) {
        return;
    }
    const Clock::WallTime now = clock_.now();
    // Ranked by how far a date can be believed, newest first within each
    // rank: were a date from a clock set wrong taken at its word, backups
    // from far in "the future" would hold the floor for good and push out
    // the one a write has just made. A date a little ahead is a file
    // system's clock running fast, and ranks by its date: taken for wrong,
    // it would send the newest backups first.
    enum Rank { kJustMade, kDated, kDatedFarAhead, kUndated };
    auto rankOf = [&](const Listed& entry) {
        // The backup just made is matched by file name, and it ranks ahead of everything else,
        // whatever its date.
        if (!justMade.empty() && entry.path.filename() == justMade.filename()) {
            return kJustMade;
        }
        if (!entry.modified) {
            return kUndated;
        }
        // A date later than now plus kBelievablyAhead ranks after all believable dates but still
        // ahead of undated entries.
        return *entry.modified > now + kBelievablyAhead ? kDatedFarAhead : kDated;
    };
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const Listed& a, const Listed& b) { return rankOf(a) < rankOf(b); });
    // Position 0, the newest, always stays, whatever the floor.
    const std::size_t floor = static_cast<std::size_t>(std::max<std::int64_t>(minBackupFloor, 1));
    std::vector<bool> kept(listed.size(), true);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // An undated entry counts as old enough.
        bool oldEnough = true;
        if (listed[i].modified) {
            double age = std::chrono::duration<double>(now - *listed[i].modified).count();
            oldEnough = age >= retentionWindowSeconds;
        }
        // First pass: beyond the floor, entries older than retentionWindowSeconds are removed.
        // Entries that are kept, or whose removal failed, add their size to the total. With floor
        // 3 and entries 0 to 5, where only 1 and 4 are recent, entries 3 and 5 go.
        if (i >= floor && oldEnough && file_replacement::removeQuietly(listed[i].path)) {
            kept[i] = false;
        } else {
            total += listed[i].size;
        }
    }
    // The size bound is kSizeBoundFactor times the live file's size, and never less than
    // kMinSizeBound.
    const std::uint64_t bound = std::max(kMinSizeBound, kSizeBoundFactor * currentFileBytes);
    // Second pass: walking from the lowest rank back to position `floor`, it removes survivors,
    // recent or not, until the total fits within the bound.
    for (std::size_t i = listed.size(); i-- > floor && total > bound;) {
        if (kept[i] && file_replacement::removeQuietly(listed[i].path)) {
            kept[i] = false;
            total -= listed[i].size;
        }
    }
}

void PlistBackupManager::restore(const std::filesystem::path& backup, const std::filesystem::path& target) {
    // The whole backup is read before anything else, so an unreadable backup fails without
    // touching the target.
    std::optional<std::string> bytes;
    try {
        int readError = 0;
        bytes = readWholeFile(backup, &readError, kMaxBookmarksFileBytes);
        if (!bytes) {
            throw PlatformError::posix(readError, "could not read the backup \"" + backup.string() + "\"");
        }
    } catch (const PlatformError&) {
        // UnderlyingError::current wraps the PlatformError being handled.
        throw PlistBackupError::restoreFailed(UnderlyingError::current());
    }
    std::error_code error;
    // If existence cannot be determined, error is set and the target is treated as absent.
    const bool exists = std::filesystem::exists(target, error);
    // When the target is a link, the temporary file sits next to the file the link names and takes
    // that file's mode.
    const std::filesystem::path destination = file_replacement::replacementTarget(target);
    const std::filesystem::path directory = destination.has_parent_path() ? destination.parent_path() : ".";
    // Without a target the temporary file is hidden the same way, so that a
    // crash never leaves a half-copied file under the target's name.
    const std::filesystem::path temporary = directory / (std::string(kRestorePrefix) + makeUuidString());
    try {
        file_replacement::writeNewFile(temporary, *bytes, file_replacement::modeToKeep(destination, 0600),
                                       "plistRestore.temp");
    } catch (const PlatformError&) {
        // The partly written temporary file is removed, so a failed restore leaves nothing behind.
        file_replacement::removeQuietly(temporary);
        throw PlistBackupError::restoreFailed(UnderlyingError::current());
    }
    try {
        if (int injected = FaultInjection::check("plistRestore.replace")) {
            throw PlatformError::posix(injected, "could not replace \"" + destination.string() + "\"");
        }
        // An existing target is replaced at its resolved file, so any link stays in place. A
        // missing target is created under its own name.
        file_replacement::renameDurably(temporary, exists ? destination : target);
    } catch (const PlatformError&) {
        file_replacement::removeQuietly(temporary);
        throw PlistBackupError::restoreFailed(UnderlyingError::current());
    }
}

}  // namespace quorvane
