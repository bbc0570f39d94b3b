/*
 * Unpacks an in-memory tar.gz update into a staging directory and then checks again what actually
 * landed on disk. During extraction, each entry passes the path, count, type, link and size checks
 * before libarchive writes it with a normalised mode. Afterwards checkStagedBundle opens the
 * bundle directory, and StagedTree walks it through O_NOFOLLOW descriptors. The walk resets modes
 * and refuses anything other than directories, regular files with a single link, and symlinks.
 * Each link it collects is then followed component by component against the real tree and must
 * stay inside the bundle.
 */
#include "App/Updates/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "Platform/EntryRemoval.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/UniqueFd.hpp"

namespace quorvane {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Keeps the empty pieces: "a//b/" yields "a", "", "b", "". Callers skip them.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Every part is followed by '/', so {"B", "C"} gives "B/C/" and {} gives "". LinkGuard keys both
// of its sets in this form.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += part;
        text += '/';
    }
    return text;
}

// Directories and programs are 0755, everything else 0644: a bundle others
// may write to would let any user change what the next launch runs.
mode_t installedMode(bool directory, mode_t archived) {
    // Directories become 0755 whatever was archived. A file with any execute bit, such as 0700,
    // becomes 0755, and 0600 becomes 0644.
    return directory || (archived & 0111) != 0 ? 0755 : 0644;
}

// The links of an archive as its entries stream by. Each link is judged by its
// target's text alone, which is sound only while no link's target steps
// through another link: `up` -> "../..", then `up2` -> "up/.." would climb out
// of the bundle one harmless-looking step at a time. So a link whose target
// steps through a place that is a link, and a link placed where an earlier
// entry or target steps through, are refused, in whichever order they come.
class LinkGuard {
  public:
    // `entry`: the components, the bundle first; `target`: the link's text,
    // nothing for an entry that is no link. On refusal `why` is the message
    // the entry's path completes.
    bool admit(const std::vector<std::string>& entry, const char* target, std::string& why) {
        // For {"B", "C", "x"}, the ancestors "B/" and "B/C/" must not be admitted links. Each is
        // then recorded as stepped through, so a link arriving there later is refused.
        for (std::size_t count = 1; count < entry.size(); ++count) {
            std::string place = joined({entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(count)});
            if (links_.contains(place)) {
                why = "The update archive holds an entry under a link: ";
                return false;
            }
            steppedThrough_.insert(std::move(place));
        }
        if (target == nullptr) {
            return true;
        }
        // A non-link has returned above after recording its ancestors. A link may not sit where an
        // earlier entry or target already went through.
        std::string self = joined(entry);
        if (steppedThrough_.contains(self)) {
            why = "The update archive holds a link where another entry goes through: ";
            return false;
        }
        std::string_view text(target);
        if (text.empty() || text.front() == '/') {
            why = "The update archive holds a link leading outside the bundle: ";
            return false;
        }
        // Walks the target from the link's directory, recording each directory passed. For {"B",
        // "C", "up2"} -> "up/..", the ".." step checks "B/C/up/"; if that was admitted as a link,
        // the entry is refused. For {"B", "up"} -> "../..", the first ".." is refused at {"B"}.
        std::vector<std::string> resolved(entry.begin(), entry.end() - 1);
        for (const std::string& part : splitPath(text)) {
            if (part.empty() || part == ".") {
                continue;
            }
            std::string place = joined(resolved);
            // The check against `self` stops a link that resolves through itself. For "B/l" ->
            // "l/x", the step for "x" lands on "B/l/".
            if (links_.contains(place) || place == self) {
                why = "The update archive holds a link leading through another link: ";
                return false;
            }
            steppedThrough_.insert(std::move(place));
            if (part != "..") {
                resolved.push_back(part);
            } else if (resolved.size() > 1) {
                resolved.pop_back();
            } else {
                // The bundle directory itself is the lowest a link may reach.
                why = "The update archive holds a link leading outside the bundle: ";
                return false;
            }
        }
        // Only a link that passed every check is recorded.
        links_.insert(std::move(self));
        return true;
    }

  private:
    // The places, in joined form, of the links admitted so far.
    std::set<std::string> links_;
    // Every directory that an entry lies under or a target passed through, whether or not it
    // exists yet.
    std::set<std::string> steppedThrough_;
};

// O_NOFOLLOW makes opening a link fail instead of following it, and O_DIRECTORY makes a
// non-directory fail, so each descriptor opened with these flags is a real directory.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// More links met while following one than any real bundle has in a row: a loop.
constexpr int kMaxLinkHops = 40;
// A tree nested deeper than this is refused by walk instead of being recursed into.
constexpr std::size_t kMaxDepth = 128;

// An unpacked bundle, looked at only through descriptors opened from its root
// with O_NOFOLLOW, so no link can take a look elsewhere.
class StagedTree {
  public:
    StagedTree(UniqueFd root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

    // walk runs on a duplicate of root_, so root_ stays open for lookup. Links are judged only
    // after the whole walk, once every place they might pass through is on disk and known.
    bool check(std::string& error) {
        std::vector<std::string> at;
        if (!walk(UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0)), at, error)) {
            return false;
        }
        for (const auto& [place, target] : links_) {
            if (!staysInside(place, target)) {
                std::string shown = joined(place);
                // Drops the trailing slash that joined adds.
                shown.pop_back();
                error = "The update archive holds a link leading outside the bundle: " + name_ + "/" + shown;
                return false;
            }
        }
        return true;
    }

  private:
    // Unknown: it could not be looked at, so nothing can be said of it.
    enum class Kind { Missing, Link, Other, Unknown };

    // ENOENT and ENOTDIR mean the name or its parent is not there as a directory path. Any other
    // errno leaves the result Unknown, which staysInside refuses.
    static Kind failedLookup() { return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Unknown; }

    // Depth first. Each directory is set to 0755 through its own descriptor, listed through a
    // duplicate, and each of its names is classified by fstatat without following links. A failed
    // openat in the parent arrives here as a negative descriptor.
    bool walk(UniqueFd directory, std::vector<std::string>& at, std::string& error) {
        const std::string where = name_ + "/" + joined(at);
        if (directory.get() < 0 || at.size() > kMaxDepth ||
            ::fchmod(directory.get(), installedMode(true, 0)) != 0) {
            error = "The unpacked update cannot be checked at " + where;
            return false;
        }
        UniqueFd copy(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
        DIR* listing = copy.get() < 0 ? nullptr : ::fdopendir(copy.get());
        if (listing == nullptr) {
            error = "The unpacked update cannot be listed at " + where;
            return false;
        }
        copy.release();  // the listing closes it
        // The names are gathered and the listing closed before recursing, so open listings do not
        // pile up with depth.
        const std::vector<std::string> names = listNames(listing);
        ::closedir(listing);
        for (const std::string& name : names) {
            struct stat info {};
            if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                error = "The unpacked update cannot be checked at " + where + name;
                return false;
            }
            at.push_back(name);
            bool fine = true;
            if (S_ISDIR(info.st_mode)) {
                fine = walk(UniqueFd(::openat(directory.get(), name.c_str(), kDirectoryFlags)), at, error);
            } else if (S_ISLNK(info.st_mode)) {
                std::optional<std::string> target = readLink(directory.get(), name);
                fine = target.has_value();
                if (fine) {
                    links_.emplace_back(at, std::move(*target));
                } else {
                    error = "The unpacked update cannot be checked at " + where + name;
                }
            } else if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
                // Our own staging directory: nobody else can swap the name meanwhile.
                const mode_t mode = installedMode(false, info.st_mode);
                // The mode is changed only when the current bits differ. For example, a file left
                // at 04755 is set to 0755.
                if ((info.st_mode & 07777) != mode && ::fchmodat(directory.get(), name.c_str(), mode, 0) != 0) {
                    error = "The unpacked update cannot be checked at " + where + name;
                    fine = false;
                }
            } else {
                // Reached by devices, FIFOs and sockets, and also by regular files with more than
                // one hard link.
                error = "The update archive holds an entry of a refused type: " + where + name;
                fine = false;
            }
            // `at` is popped whether or not the child succeeded, so it keeps naming the directory
            // being listed.
            at.pop_back();
            if (!fine) {
                return false;
            }
        }
        return true;
    }

    // A result that fills the whole PATH_MAX buffer may be truncated, so it counts as a failure. A
    // 10-byte target is read and resized to 10.
    static std::optional<std::string> readLink(int directoryFd, const std::string& name) {
        std::string target(PATH_MAX, '\0');
        const ssize_t size = ::readlinkat(directoryFd, name.c_str(), target.data(), target.size());
        if (size < 0 || static_cast<std::size_t>(size) >= target.size()) {
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(size));
        return target;
    }

    // What `name` in the directory `directory` (components below the root, no
    // link among them) is; a link's text goes to `target`.
    Kind lookup(const std::vector<std::string>& directory, const std::string& name, std::string& target) {
        // Each call reopens every directory from the root with O_NOFOLLOW. A link anywhere on the
        // way therefore makes openat fail and yields Unknown, rather than leading somewhere else.
        UniqueFd at(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (at.get() < 0) {
            return Kind::Unknown;
        }
        for (const std::string& part : directory) {
            at = UniqueFd(::openat(at.get(), part.c_str(), kDirectoryFlags));
            if (at.get() < 0) {
                return failedLookup();
            }
        }
        struct stat info {};
        if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return failedLookup();
        }
        if (!S_ISLNK(info.st_mode)) {
            return Kind::Other;
        }
        auto text = readLink(at.get(), name);
        if (!text) {
            return Kind::Unknown;
        }
        target = std::move(*text);
        return Kind::Link;
    }

    // Follows the link at `place` (components below the root) step by step,
    // through every link it meets, as the kernel would: false as soon as it
    // climbs above the root, meets an absolute target or goes round in a loop.
    // What does not exist is taken by its text, which cannot lead anywhere else.
    bool staysInside(const std::vector<std::string>& place, const std::string& text) {
        // `resolved` holds the components below the bundle root, starting at the link's own
        // directory. An empty `resolved` is the bundle itself, so ".." from there fails.
        std::vector<std::string> resolved(place.begin(), place.end() - 1);
        std::deque<std::string> pending;
        int hops = 0;
        auto follow = [&](const std::string& target) {
            // `hops` counts every target followed, the first one included, so one resolution
            // follows at most 40. An empty or absolute target refuses.
            if (target.empty() || target.front() == '/' || ++hops > kMaxLinkHops) {
                return false;
            }
            std::vector<std::string> parts = splitPath(target);
            // A target's pieces go to the front of `pending`, so they resolve before the rest of
            // the path. With l -> "../q", the pending [l, z] becomes [.., q, z].
            pending.insert(pending.begin(), parts.begin(), parts.end());
            return true;
        };
        if (!follow(text)) {
            return false;
        }
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (resolved.empty()) {
                    return false;
                }
                resolved.pop_back();
                continue;
            }
            std::string target;
            switch (lookup(resolved, part, target)) {
                case Kind::Link:
                    // The link is replaced by its target, read from its own directory.
                    if (!follow(target)) {
                        return false;
                    }
                    break;
                case Kind::Missing:
                case Kind::Other:
                    // After a Missing name, the lookups below it fail with ENOENT as well, so the
                    // rest of the path is taken by its text.
                    resolved.push_back(std::move(part));
                    break;
                case Kind::Unknown:
                    return false;
            }
        }
        return true;
    }

    UniqueFd root_;
    std::string name_;
    std::vector<std::pair<std::vector<std::string>, std::string>> links_;
};

}  // namespace

// Same rules as the archive path check: ".." and absolute paths fail, and "." and empty pieces
// drop.
bool normalisedArchivePath(std::string_view path, std::vector<std::string>& components) {
    components.clear();
    if (path.empty() || path.front() == '/') {
        return false;
    }
    for (std::string& part : splitPath(path)) {
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            components.push_back(std::move(part));
        }
    }
    return !components.empty();
}

bool extractUpdateArchive(std::string_view bytes, const std::filesystem::path& staging,
                          std::string_view topName, std::string& error, UpdateArchiveLimits limits) {
    ReadArchive reader(archive_read_new(), &archive_read_free);
    WriteArchive writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) {
        error = "Could not set up the archive reader";
        return false;
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Our own checks come first; these flags are libarchive's second line.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        error = std::string("The update archive cannot be read: ") + archive_error_string(reader.get());
        return false;
    }

    // One guard spans all entries, so its link rules hold whatever order the entries come in.
    LinkGuard links;
    std::uint64_t unpacked = 0;
    std::uint64_t entries = 0;
    bool sawTop = false;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            const char* why = archive_error_string(reader.get());
            error = std::string("The update archive is damaged: ") + (why != nullptr ? why : "unknown error");
            return false;
        }
        const char* rawPath = archive_entry_pathname(entry);
        std::string path = rawPath != nullptr ? rawPath : "";
        std::vector<std::string> components;
        if (!normalisedArchivePath(path, components) || components.front() != topName) {
            error = "The update archive holds an entry outside " + std::string(topName) + ": " + path;
            return false;
        }
        if (++entries > limits.maxEntries) {
            error = "The update archive holds too many entries";
            return false;
        }
        if (archive_entry_hardlink(entry) != nullptr) {
            error = "The update archive holds a hard link: " + path;
            return false;
        }
        mode_t type = archive_entry_filetype(entry);
        bool top = components.size() == 1;
        if (top ? type != AE_IFDIR : (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            error = "The update archive holds an entry of a refused type: " + path;
            return false;
        }
        // Only links carry a target. A link header without one is refused rather than passed on as
        // a non-link.
        const char* linkTarget = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
        if (type == AE_IFLNK && linkTarget == nullptr) {
            error = "The update archive holds a link without a target: " + path;
            return false;
        }
        // Each `why` ends with ": ", so the entry's path completes the message.
        if (std::string why; !links.admit(components, linkTarget, why)) {
            error = why + path;
            return false;
        }
        if (type == AE_IFREG) {
            la_int64_t size = archive_entry_size(entry);
            // A negative size adds nothing. With the default 1 GiB limit, files of 600 MiB and 500
            // MiB fail at the second.
            unpacked += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (unpacked > limits.maxUnpackedBytes) {
                error = "The update archive unpacks to more than the allowed size";
                return false;
            }
        }
        sawTop = sawTop || top;
        // A link keeps its archived mode. Files and directories get installedMode, so an archived
        // 04711 file is written 0755.
        if (type != AE_IFLNK) {
            archive_entry_set_perm(entry, installedMode(type == AE_IFDIR, archive_entry_perm(entry)));
        }
        std::filesystem::path target = staging;
        for (const std::string& part : components) {
            target /= part;
        }
        archive_entry_copy_pathname(entry, target.c_str());

        // A nonzero value is taken as an errno and reported like a failure to write the entry.
        if (int injected = FaultInjection::check("updateArchive.entry")) {
            error = "Could not unpack " + path + ": " + std::strerror(injected);
            return false;
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            error = std::string("Could not unpack ") + path + ": " + archive_error_string(writer.get());
            return false;
        }
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    error =
                        std::string("Could not unpack ") + path + ": " + archive_error_string(writer.get());
                    return false;
                }
            }
            if (status != ARCHIVE_EOF) {
                error = "The update archive is damaged at " + path;
                return false;
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            error = std::string("Could not finish ") + path + ": " + archive_error_string(writer.get());
            return false;
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        error = std::string("Could not finish unpacking: ") + archive_error_string(writer.get());
        return false;
    }
    if (!sawTop) {
        error = "The update archive has no " + std::string(topName) + " directory";
        return false;
    }
    // The in-archive checks are not the last step: the bundle as written is walked, and its links
    // are followed on disk.
    return checkStagedBundle(staging / topName, error);
}

bool checkStagedBundle(const std::filesystem::path& bundle, std::string& error) {
    // Opened with O_NOFOLLOW, so this fails if the bundle's own name is a link.
    UniqueFd root(::open(bundle.c_str(), kDirectoryFlags));
    if (root.get() < 0) {
        error = "The unpacked update has no bundle directory";
        return false;
    }
    // The bundle's file name is used only in error messages.
    return StagedTree(std::move(root), bundle.filename().string()).check(error);
}

}  // namespace quorvane
