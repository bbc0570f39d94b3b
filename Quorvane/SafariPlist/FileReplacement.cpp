/*
 * Replaces a file so that a crash leaves either the old contents or the new ones on disk.
 * `replacementTarget` follows a symbolic link to the file it names, and `modeToKeep` carries over
 * that file's permission bits. `writeNewFile` creates a fresh file with O_EXCL and fsyncs it, then
 * `renameDurably` moves it into place and fsyncs the directory. Each failure throws PlatformError.
 * Before each step, the file-level functions ask FaultInjection about a point named
 * "<prefix>.<step>", so tests can force an error exactly there; an empty prefix turns those points
 * off.
 */
#include "SafariPlist/FileReplacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/FaultInjection.hpp"
#include "Platform/PlatformError.hpp"

namespace quorvane::file_replacement {

namespace {

// Throws the errno that FaultInjection reports for "<prefix>.<step>", naming the path after
// `context`. With an empty prefix no point is consulted at all.
void check(std::string_view prefix, std::string_view step, const std::filesystem::path& path,
           const std::string& context) {
    if (prefix.empty()) {
        return;
    }
    std::string point = std::string(prefix) + "." + std::string(step);
    if (int injected = FaultInjection::check(point)) {
        throw PlatformError::posix(injected, context + " \"" + path.string() + "\"");
    }
}

}  // namespace

std::filesystem::path replacementTarget(const std::filesystem::path& path) {
    std::error_code error;
    // When the test itself fails (error set), is_symlink answers false, so a missing path is
    // returned as given.
    if (!std::filesystem::is_symlink(path, error)) {
        return path;
    }
    // weakly_canonical resolves every link, including those in parent directories, and keeps a
    // missing tail as plain text. If resolving fails, the link path itself is returned.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

unsigned modeToKeep(const std::filesystem::path& target, unsigned fallback) {
    struct stat info {};
    // stat follows links. Only a regular file's bits are kept, and the 07777 mask drops the type
    // bits: st_mode 0100644 gives 0644. A missing file or a directory gives `fallback`.
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return info.st_mode & 07777;
    }
    return fallback;
}

void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode,
                  std::string_view faultPrefix) {
    check(faultPrefix, "create", path, "could not create");
    // O_EXCL makes creation fail when anything, a leftover file or a link, already has this name.
    // The file starts at 0600 and gets `mode` only after the data is in.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw PlatformError::posix(errno, "could not create \"" + path.string() + "\"");
    }
    // Closes the descriptor before throwing, so no failure path leaks it. The partly written file
    // stays on disk for the caller to remove.
    auto fail = [&](int error, const char* what) {
        ::close(fd);
        throw PlatformError::posix(error, std::string("could not ") + what + " \"" + path.string() + "\"");
    };
    auto faultAt = [faultPrefix](const char* step) {
        return faultPrefix.empty() ? 0 : FaultInjection::check(std::string(faultPrefix) + step);
    };
    std::size_t written = 0;
    // Half the data first, so that a crash can be tested with a partial file on disk.
    const std::size_t half = data.size() / 2;
    // The first writes go only up to `half`. Once there, the ".partial" point is checked exactly
    // once, then the rest follows. For 11 bytes, half is 5: 5 bytes are written, the check runs,
    // then 6 more. Empty data never enters the loop, so ".partial" is not reached.
    bool pausedHalfway = false;
    while (written < data.size()) {
        if (!pausedHalfway && written >= half) {
            pausedHalfway = true;
            if (int injected = faultAt(".partial")) {
                fail(injected, "write");
            }
        }
        std::size_t chunk = data.size() - written;
        if (!pausedHalfway) {
            chunk = half - written;
        }
        ssize_t n = ::write(fd, data.data() + written, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "write");
        }
        // Short writes just advance `written`, and the loop asks again for the remainder.
        written += static_cast<std::size_t>(n);
    }
    // fchmod on the open descriptor sets exactly `mode`, whatever umask trimmed from open's 0600.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        fail(errno, "set the mode of");
    }
    if (int injected = faultAt(".fsync")) {
        fail(injected, "synchronise");
    }
    // The data and mode reach the disk before close, so a later rename never exposes a file whose
    // contents are not yet durable.
    if (::fsync(fd) != 0) {
        fail(errno, "synchronise");
    }
    ::close(fd);
}

void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw PlatformError::posix(errno, "could not replace \"" + to.string() + "\"");
    }
    // rename swaps the entry atomically, but the new entry survives a crash only once the
    // directory is synced. A bare filename syncs the current directory.
    syncDirectory(to.has_parent_path() ? to.parent_path() : ".");
}

void syncDirectory(const std::filesystem::path& directory) {
    // Best effort: a directory that cannot be opened, or an fsync that fails, is silently ignored.
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

bool removeQuietly(const std::filesystem::path& path) {
    std::error_code error;
    // Removing a path that does not exist reports no error, so "nothing there" counts as success.
    std::filesystem::remove(path, error);
    return !error;
}

}  // namespace quorvane::file_replacement
