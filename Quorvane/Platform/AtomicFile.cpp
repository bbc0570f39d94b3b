/*
 * Reads and writes whole files through POSIX descriptors. ReadableFile::open accepts only a
 * regular file within a byte limit, and readFile streams it in 64 KiB chunks, optionally comparing
 * against known bytes so that an unchanged file is never copied. writeFileAtomically fills an
 * mkostemp temporary beside the target, gives it the target's mode, syncs it, renames it over the
 * target and syncs the directory; a failing step unlinks the temporary. Helpers append with
 * O_APPEND and recognise temporary names by their pattern. A nonzero FaultInjection::check result
 * is reported as the error of the step it precedes.
 */
#include "Platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/FaultInjection.hpp"
#include "Platform/FileNames.hpp"
#include "Platform/HugePages.hpp"

namespace quorvane {

namespace {

// Example: target "/a/b.txt" and step "replace" give: could not replace "b.txt" in "/a": followed
// by strerror's text.
std::string describe(const std::filesystem::path& path, const char* step, int error) {
    return std::string("could not ") + step + " \"" + path.filename().string() + "\" in \"" +
           path.parent_path().string() + "\": " + std::strerror(error);
}

// Always returns false, so callers can return it directly; the description is written only when a
// pointer is given.
bool fail(std::string* errorDescription, const std::filesystem::path& path, const char* step, int error) {
    if (errorDescription != nullptr) {
        *errorDescription = describe(path, step, error);
    }
    return false;
}

// mkostemp's pattern: the six X become characters of its choosing.
constexpr std::string_view kAtomicTempSuffix = "-XXXXXX";
// Must equal the number of X in the suffix: isAtomicTemporaryOf drops this many bytes from the
// pattern's end to get its fixed part.
constexpr std::size_t kAtomicTempRandom = 6;

std::string atomicTemporaryPattern(std::string_view targetName) {
    // The temporary name adds bytes to a name that may itself be as long as a
    // name can be; it is shortened rather than let the write fail.
    return boundedDerivedName(kAtomicTempPrefix, targetName, kAtomicTempSuffix);
}

}  // namespace

namespace {

// Both reads: `known` nothing reads plainly, else the bytes are compared as they come.
std::optional<std::string> readFile(ReadableFile& file, const std::string_view* known, bool* same,
                                    int* errorCode, std::size_t maxBytes) {
    // Returns nullopt, so `return setError(e)` both records the error, if asked for, and fails the
    // read.
    auto setError = [&](int error) {
        if (errorCode != nullptr) {
            *errorCode = error;
        }
        return std::nullopt;
    };
    // The size fstat gave at open; a known text of any other size cannot match, so comparing is
    // skipped from the start.
    const std::size_t expected = file.size();
    // Bytes equal to `known` so far, not yet copied into `data`.
    bool matching = known != nullptr && expected == known->size();
    std::size_t matched = 0;
    std::string data;
    // Points at nothing while bytes only match, so an unchanged file reserves and copies nothing.
    HugePagesWhileFilling hugePages(nullptr, 0);
    if (!matching) {
        data.reserve(expected);
        hugePages.reset(data.data(), data.capacity());
    }
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const std::ptrdiff_t got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            return setError(errno);
        }
        if (got == 0) {
            break;
        }
        const auto count = static_cast<std::size_t>(got);
        // A file that grows while it is read is held to the same limit.
        total += count;
        // The same EFBIG that open gives for a file already too large.
        if (total > maxBytes) {
            return setError(EFBIG);
        }
        if (matching) {
            // Example: known is 100 bytes and 64 matched; a next chunk of 40 overruns it, so the
            // matched 64 are copied from known and the 40 appended after them.
            if (matched + count <= known->size() &&
                std::memcmp(known->data() + matched, buffer.data(), count) == 0) {
                matched += count;
                continue;
            }
            matching = false;
            // Room for the matched prefix plus this chunk; reserve may move the storage, so
            // hugePages is pointed at it again.
            data.reserve(std::max(expected, matched + count));
            hugePages.reset(data.data(), data.capacity());
            data.assign(known->data(), matched);
        }
        data.append(buffer.data(), count);
    }
    // `same` is written only here, so it must be non-null whenever `known` is; an empty string
    // then stands for the known bytes.
    if (matching) {
        if (matched == known->size()) {
            *same = true;
            return std::string();
        }
        // The file ended early: it shrank while it was read.
        data.assign(known->data(), matched);
    }
    return data;
}

}  // namespace

// Checks run in order: injected fault, open, fstat, then EISDIR for a directory, EINVAL for any
// other non-regular file, EFBIG above maxBytes.
std::optional<ReadableFile> ReadableFile::open(const std::filesystem::path& path, int* errorCode,
                                               std::size_t maxBytes) {
    auto setError = [&](int error) {
        if (errorCode != nullptr) {
            *errorCode = error;
        }
        return std::nullopt;
    };
    if (int injected = FaultInjection::check("readWholeFile")) {
        return setError(injected);
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return setError(errno);
    }
    UniqueFd owned(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return setError(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return setError(EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return setError(EINVAL);
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return setError(EFBIG);
    }
    ReadableFile file(fd, static_cast<std::size_t>(info.st_size), fileSignature(info));
    // Released only once `file` holds the descriptor; the early returns above leave it with
    // `owned`.
    owned.release();
    return file;
}

// Retries EINTR; otherwise returns the byte count, 0 at end of file, or -1 with errno set.
std::ptrdiff_t ReadableFile::read(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, capacity);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// True only if all `count` bytes arrive; an end of file first fails, and `into` stays resized to
// `count` either way.
bool ReadableFile::readAt(std::uint64_t offset, std::size_t count, std::string& into) const {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd_.get(), into.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// One pread, retried only on EINTR, so it may return fewer bytes than `capacity`.
std::ptrdiff_t ReadableFile::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), buffer, capacity, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// O_NOFOLLOW refuses a symbolic link as the last component; newFileMode applies only to a file
// created here. A non-regular file is closed and reported as EINVAL.
int openForAppending(const std::filesystem::path& path, bool create, unsigned newFileMode) {
    const int flags =
        O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(newFileMode));
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes is turned into EIO, so a caller reading errno never sees a stale
        // value.
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool appendToFile(const std::filesystem::path& path, std::string_view data, bool create) {
    // O_APPEND: a line is only ever added after the existing ones, never over them.
    const int fd = openForAppending(path, create);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, data);
    ::close(fd);
    return written;
}

// No known bytes, so readFile never touches `same`.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, int* errorCode,
                                         std::size_t maxBytes) {
    auto file = ReadableFile::open(path, errorCode, maxBytes);
    return file ? readFile(*file, nullptr, nullptr, errorCode, maxBytes) : std::nullopt;
}

std::optional<std::string> readWholeFile(ReadableFile& file, int* errorCode, std::size_t maxBytes) {
    return readFile(file, nullptr, nullptr, errorCode, maxBytes);
}

std::optional<std::string> readWholeFileUnlessSame(const std::filesystem::path& path, std::string_view known,
                                                   bool& same, int* errorCode, std::size_t maxBytes) {
    // Cleared before opening, so a failed open leaves it false.
    same = false;
    auto file = ReadableFile::open(path, errorCode, maxBytes);
    return file ? readWholeFileUnlessSame(*file, known, same, errorCode, maxBytes) : std::nullopt;
}

std::optional<std::string> readWholeFileUnlessSame(ReadableFile& file, std::string_view known, bool& same,
                                                   int* errorCode, std::size_t maxBytes) {
    same = false;
    return readFile(file, &known, &same, errorCode, maxBytes);
}

bool writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::string* errorDescription, unsigned newFileMode) {
    // A bare file name has no parent; the temporary and the directory sync then use ".".
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string pattern = (directory / atomicTemporaryPattern(target.filename().string())).string();

    if (int injected = FaultInjection::check("atomicWrite.create")) {
        return fail(errorDescription, target, "create a temporary file for", injected);
    }
    // mkostemp overwrites the X in `pattern` in place, so `pattern` then holds the temporary's
    // real path.
    int rawFd = mkostemp(pattern.data(), O_CLOEXEC);
    if (rawFd < 0) {
        return fail(errorDescription, target, "create a temporary file for", errno);
    }
    UniqueFd fd(rawFd);
    const std::string tempPath = pattern;
    // Unlinks the temporary before reporting; the target is never touched before the rename.
    auto abandon = [&](const char* step, int error) {
        ::unlink(tempPath.c_str());
        return fail(errorDescription, target, step, error);
    };

    size_t written = 0;
    while (written < data.size()) {
        if (int injected = FaultInjection::check("atomicWrite.write")) {
            return abandon("write", injected);
        }
        ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon("write", errno);
        }
        written += static_cast<size_t>(n);
    }

    // An existing regular target keeps its permission bits, setuid, setgid and sticky included,
    // since the rename gives the target the temporary's mode; otherwise newFileMode is used.
    struct stat existing {};
    mode_t mode = static_cast<mode_t>(newFileMode);
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    if (fchmod(fd.get(), mode) != 0) {
        return abandon("set the mode of", errno);
    }
    if (int injected = FaultInjection::check("atomicWrite.fsync")) {
        return abandon("synchronise", injected);
    }
    // Synced before the rename, so after a crash the target's name never points at data that had
    // not reached the disk.
    if (fsync(fd.get()) != 0) {
        return abandon("synchronise", errno);
    }
    if (int injected = FaultInjection::check("atomicWrite.rename")) {
        return abandon("replace", injected);
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        return abandon("replace", errno);
    }
    // The rename is durable only once the directory entry is on disk.
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed directory sync is ignored: the new file is already in place, so the write still
    // counts as done.
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool isAtomicTemporaryOf(std::string_view temporaryName, std::string_view targetName) {
    const std::string pattern = atomicTemporaryPattern(targetName);
    // Example: for a pattern of 20 bytes, a name matches if it is 20 bytes long and its first 14
    // equal the pattern's, whatever its last six are.
    const std::string_view fixed = std::string_view(pattern).substr(0, pattern.size() - kAtomicTempRandom);
    return temporaryName.size() == pattern.size() && temporaryName.starts_with(fixed);
}

std::optional<std::string_view> atomicTemporaryTargetDigest(std::string_view temporaryName) {
    // Rejects names without the prefix, too short to hold prefix and suffix, or without the
    // suffix's first character where the suffix would start.
    if (!temporaryName.starts_with(kAtomicTempPrefix) ||
        temporaryName.size() < kAtomicTempPrefix.size() + kAtomicTempSuffix.size() ||
        temporaryName[temporaryName.size() - kAtomicTempSuffix.size()] != kAtomicTempSuffix.front()) {
        return std::nullopt;
    }
    temporaryName.remove_prefix(kAtomicTempPrefix.size());
    // The rest after the prefix goes to shortenedNameDigest together with the suffix's length.
    return shortenedNameDigest(temporaryName, kAtomicTempSuffix.size());
}

}  // namespace quorvane
