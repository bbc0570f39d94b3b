/*
 * Finds the user's directories from the environment and the password database, and accepts an
 * environment value only when it is absolute where the code checks for that. Checks plain names
 * and executables, and creates directories. ensurePrivateDirectory creates a directory, then
 * checks its owner and mode through one open descriptor and logs each refusal once.
 * privateRuntimeDirectory picks $XDG_RUNTIME_DIR or a per-user name in the temporary directory and
 * puts it through that check without changing the mode.
 */
#include "Platform/Paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// An unset variable and an empty one both give nothing, so callers treat "" as unset, and front()
// on a returned value always has a character.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::filesystem::path realHomeDirectory() {
    // sysconf gives -1 when the system sets no limit; 16384 bytes is used then.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0) {
        bufferSize = 16384;
    }
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    struct passwd entry {};
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when no entry exists. That case, and an empty home
    // field, fall through to $HOME and then to "/".
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return std::filesystem::path(result->pw_dir);
    }
    if (auto home = environmentValue("HOME")) {
        return std::filesystem::path(*home);
    }
    return std::filesystem::path("/");
}

std::filesystem::path desktopHomeDirectory() {
    auto home = environmentValue("HOME");
    // A relative $HOME such as "home" is ignored in favour of the password database's home.
    return home && home->front() == '/' ? std::filesystem::path(*home) : realHomeDirectory();
}

std::filesystem::path configHomeDirectory() {
    auto config = environmentValue("XDG_CONFIG_HOME");
    return config && config->front() == '/' ? std::filesystem::path(*config)
                                            : desktopHomeDirectory() / ".config";
}

std::filesystem::path safariBookmarksPath() {
    if (auto overridden = environmentValue("QUORVANE_SAFARI_BOOKMARKS")) {
        return std::filesystem::path(*overridden);
    }
    return realHomeDirectory() / "Library/Safari/Bookmarks.plist";
}

std::filesystem::path userDataHome() {
    // A relative value would name a different place in every working directory.
    if (auto xdg = environmentValue("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    return desktopHomeDirectory() / ".local/share";
}

std::filesystem::path groupContainerPath() {
    // The override is used as given, relative or not, unlike $XDG_DATA_HOME.
    if (auto overridden = environmentValue("QUORVANE_GROUP_CONTAINER")) {
        return std::filesystem::path(*overridden);
    }
    return userDataHome() / kAppGroupIdentifier;
}

std::filesystem::path temporaryDirectory() {
    // Unlike the XDG values, $TMPDIR is not checked for being absolute.
    if (auto tmp = environmentValue("TMPDIR")) {
        return std::filesystem::path(*tmp);
    }
    return std::filesystem::path("/tmp");
}

// "..." and ".hidden" pass, while "../x" fails because of its '/'.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link to an executable regular file counts; access checks the right
    // for the real user id.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool createDirectories(const std::filesystem::path& dir, unsigned mode) {
    std::error_code error;
    struct stat info {};
    // An existing path is not changed: its mode stays as it is, and a file in its place gives
    // false.
    if (stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        // Parent errors are ignored, because the final stat decides the result.
        std::filesystem::create_directories(dir.parent_path(), error);
    }
    // EEXIST is accepted because another process may create the directory between the stat and the
    // mkdir.
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return false;
    }
    return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// One error line per directory and reason, however often it is asked for.
void reportUnusableDirectory(const std::filesystem::path& dir, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    // The key joins the path and the reason with a newline. The set keeps every distinct pair for
    // the life of the process.
    if (reported.insert(dir.string() + '\n' + reason).second) {
        static const Logger logger("Container");
        logger.error("Not using the directory \"{}\": {}", dir.string(), reason);
    }
}

}  // namespace

bool ensurePrivateDirectory(const std::filesystem::path& dir, std::string* why, bool followLink,
                            std::optional<unsigned> owner, bool tightenMode) {
    // refuse logs the problem, fills `why` when given and returns false, so each failing check can
    // return it directly.
    auto refuse = [&](std::string reason) {
        reportUnusableDirectory(dir, reason);
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    // An existing directory falls through to the checks below. A new one gets 0700 narrowed by the
    // umask, and a narrower mode is then tightened or refused like any other.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse(std::string("it cannot be created: ") + std::strerror(errno));
    }
    // Checked and tightened through one descriptor, so what is checked is what is changed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // errno is saved first, because lstat below may overwrite it.
        const int error = errno;
        struct stat info {};
        // O_NOFOLLOW makes opening a link fail, so lstat tells a link apart from other failures.
        if (!followLink && ::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return refuse("it is a link");
        }
        return refuse(error == ENOTDIR ? std::string("it is not a directory")
                                       : std::string("it cannot be opened: ") + std::strerror(error));
    }
    struct stat info {};
    std::string reason;
    // With no owner given, the effective user id is expected.
    const uid_t expected = owner ? static_cast<uid_t>(*owner) : ::geteuid();
    if (::fstat(fd, &info) != 0) {
        reason = std::string("it cannot be examined: ") + std::strerror(errno);
    } else if (info.st_uid != expected) {
        reason = "it belongs to user " + std::to_string(info.st_uid);
    } else if ((info.st_mode & 07777) != 0700 && !tightenMode) {
        reason = fmt::format("its mode is {:04o}, not 0700", info.st_mode & 07777);
    } else if ((info.st_mode & 07777) != 0700) {
        // A nonzero value from FaultInjection::check is treated as the fchmod error, and fchmod is
        // not called.
        int error = FaultInjection::check("privateDirectory.chmod");
        if (error == 0 && ::fchmod(fd, 0700) != 0) {
            error = errno;
        }
        // Not only a mode open to others: one that leaves us without a right
        // we need (0500) is as unusable once it cannot be changed.
        if (error != 0) {
            reason = fmt::format("its mode is {:04o} and it cannot be made 0700: {}", info.st_mode & 07777,
                                 std::strerror(error));
        }
    }
    ::close(fd);
    // The descriptor is closed on every path before refuse runs; an empty reason means the
    // directory is usable.
    return reason.empty() || refuse(std::move(reason));
}

std::optional<std::filesystem::path> privateRuntimeDirectory(
    const std::optional<std::string>& runtimeDirectory, const std::filesystem::path& temporaryDirectory,
    unsigned owner) {
    std::filesystem::path dir;
    struct stat info {};
    // A relative value would name a different place in every working
    // directory; one that others can write is no more private than /tmp.
    if (runtimeDirectory && runtimeDirectory->starts_with('/') &&
        ::stat(runtimeDirectory->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
        (info.st_mode & 022) == 0) {
        // For example, a runtime directory with mode 0775 has group write set (022), so the
        // temporary fallback such as "/tmp/app.quorvane.Quorvane-1000" is used for owner 1000.
        dir = std::filesystem::path(*runtimeDirectory) / kRuntimeDirectoryName;
    } else {
        // The name is known to others, who may have made it first: what
        // stands there is used only when it is plainly ours.
        dir = temporaryDirectory / (std::string(kRuntimeDirectoryName) + "-" + std::to_string(owner));
    }
    // tightenMode is off, so an existing 0755 directory of that name is refused rather than fixed,
    // and followLink is off, so a link placed there is refused.
    if (!ensurePrivateDirectory(dir, nullptr, /*followLink=*/false, owner, /*tightenMode=*/false)) {
        return std::nullopt;
    }
    return dir;
}

std::optional<std::filesystem::path> privateRuntimeDirectory() {
    // The effective user id is the owner, matching ensurePrivateDirectory's default.
    return privateRuntimeDirectory(environmentValue("XDG_RUNTIME_DIR"), temporaryDirectory(), ::geteuid());
}

}  // namespace quorvane
