/*
 * Installs the running bundle into the home Applications folder and restarts from there.
 * moveToApplicationsIfNeeded checks the bundle, the host lock and the user's answer.
 * installIntoApplications then copies the bundle beside the target under a per-process hidden
 * name, swaps or renames it into place and trashes the source. copyTreePreserving does the copy
 * recursively, and each failure surfaces as std::system_error, which the caller logs before
 * returning false.
 */
#include "App/Install/MoveToApplications.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "App/HostLock.hpp"
#include "App/Install/ApplicationsFolder.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    // Carries a POSIX errno value in the generic category, so callers can compare it with
    // std::errc values.
    throw std::system_error(error, std::generic_category(), what);
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

constexpr std::string_view kStagingPrefix = ".Quorvane-staging-";
constexpr std::string_view kStagingSuffix = ".app";

// Resolves symlinks in the parts that exist; if that fails, a purely textual normalisation keeps
// the comparison below working.
std::filesystem::path canonicalOrSelf(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

}  // namespace

void copyTreePreserving(const std::filesystem::path& source, const std::filesystem::path& target) {
    struct stat info {};
    // lstat, not stat, so a symlink is seen as a link and copied as one rather than followed.
    if (::lstat(source.c_str(), &info) != 0) {
        fail(errno, "Could not read " + source.string());
    }
    // Keeps the permission, setuid, setgid and sticky bits, e.g. 0755 for a folder, and drops the
    // file-type bits.
    const mode_t mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
        // Fails if the target exists, and starts owner-writable so the entries below can be
        // created.
        if (::mkdir(target.c_str(), 0700) != 0) {
            fail(errno, "Could not create " + target.string());
        }
        std::error_code error;
        for (std::filesystem::directory_iterator it(source, error), end; !error && it != end;
             it.increment(error)) {
            copyTreePreserving(it->path(), target / it->path().filename());
        }
        if (error) {
            fail(error.value(), "Could not list " + source.string());
        }
        // The mode last, so a read-only folder can still be filled.
        if (::chmod(target.c_str(), mode) != 0) {
            fail(errno, "Could not set the mode of " + target.string());
        }
    } else if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(source, error);
        // The link text is copied as it stands, so a relative link still points inside the copied
        // tree.
        if (error || ::symlink(link.c_str(), target.c_str()) != 0) {
            fail(error ? error.value() : errno, "Could not copy the link " + source.string());
        }
    } else if (S_ISREG(info.st_mode)) {
        // A nonzero injected value acts as the errno of a failed copy, so the cleanup path can be
        // exercised.
        if (const int injected = FaultInjection::check("moveToApplications.copy")) {
            fail(injected, "Could not copy " + source.string());
        }
        std::error_code error;
        // With default options this fails when the target already exists.
        std::filesystem::copy_file(source, target, error);
        if (error) {
            fail(error.value(), "Could not copy " + source.string());
        }
        if (::chmod(target.c_str(), mode) != 0) {
            fail(errno, "Could not set the mode of " + target.string());
        }
    } else {
        fail(EINVAL, source.string() + " is not a file, folder or link");
    }
}

MoveToApplications::MoveToApplications(Environment environment) : environment_(std::move(environment)) {}

Alert MoveToApplications::offerAlert() {
    // No escape button: Escape and the close box do nothing here.
    return Alert{"Move Quorvane to Applications?",
                 "Quorvane works best from your Applications folder. Move it there and relaunch?",
                 {"Move to Applications", "Not Now"},
                 std::nullopt};
}

std::filesystem::path MoveToApplications::stagingPath(const std::filesystem::path& target) const {
    // Sits beside the target, e.g. ~/Applications/Quorvane.app with process 4242 gives
    // ~/Applications/.Quorvane-staging-4242.app.
    return target.parent_path() / (std::string(kStagingPrefix) + std::to_string(environment_.processId) +
                                   std::string(kStagingSuffix));
}

std::optional<pid_t> MoveToApplications::stagingProcess(std::string_view name) {
    if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) {
        return std::nullopt;
    }
    name.remove_prefix(kStagingPrefix.size());
    name.remove_suffix(kStagingSuffix.size());
    // Only what std::to_string writes for a process id.
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Rejects empty text, leading zeros, stray characters and non-positive values: 4242 is
    // accepted, but 0042, 42x and -7 give nothing.
    if (name.empty() || name.front() == '0' || error != std::errc() || end != name.data() + name.size() ||
        pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

bool MoveToApplications::anotherProcessHoldsTheLock() const {
    // Uses the environment's clock when one is given, otherwise HostLock's own.
    auto result = environment_.clock != nullptr
                      ? HostLock::acquire(environment_.container, *environment_.clock)
                      : HostLock::acquire(environment_.container);
    if (result.outcome == HostLock::Outcome::Held) {
        // Released at once: start-up takes it for good right after.
        ::close(result.fd);
    }
    return result.outcome == HostLock::Outcome::HeldByAnother;
}

void MoveToApplications::installIntoApplications(const std::filesystem::path& source,
                                                 const std::filesystem::path& target) const {
    const auto canonicalSource = canonicalOrSelf(source);
    const auto canonicalTarget = canonicalOrSelf(target);
    // Refuses to install a bundle over itself, which the swap and the cleanup after it would
    // destroy.
    if (canonicalSource == canonicalTarget) {
        fail(EEXIST, source.string() + " is already the installed copy");
    }
    if (!createDirectories(target.parent_path(), 0755)) {
        // ENOTDIR is reported when createDirectories failed with errno left at zero.
        fail(errno != 0 ? errno : ENOTDIR, "Could not create " + target.parent_path().string());
    }
    const auto staging = stagingPath(target);
    // A leftover from an earlier process with the same id would make the copy fail, since the
    // staging folder must not exist.
    removeQuietly(staging);
    try {
        copyTreePreserving(source, staging);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }

    // A nonzero fault value skips the rename and is reported as the placement failure.
    int placed = FaultInjection::check("moveToApplications.place");
    if (placed == 0) {
        struct stat info {};
        const bool exists = ::lstat(target.c_str(), &info) == 0;
        // Swapping keeps a complete bundle at the target at every moment; the
        // old one ends up at the staging path and goes with it.
        const int result =
            exists ? ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE)
                   : ::rename(staging.c_str(), target.c_str());
        // Either way the staging path is removed next: after a swap it holds the old bundle, after
        // a failure the new copy.
        placed = result == 0 ? 0 : errno;
    }
    removeQuietly(staging);
    if (placed != 0) {
        fail(placed, "Could not place " + target.string());
    }

    // A source whose path holds the translocation marker is left where it is.
    if (source.string().find(kTranslocationMarker) != std::string::npos) {
        return;
    }
    if (environment_.moveToTrash) {
        environment_.moveToTrash(source);
    }
}

bool MoveToApplications::moveToApplicationsIfNeeded(const Logger& logger) {
    // Nothing is offered without a bundle, without a runner to ask with, or when the bundle
    // already sits in an Applications folder.
    if (!environment_.bundlePath || environment_.runner == nullptr ||
        isInApplicationsFolder(*environment_.bundlePath, environment_.home)) {
        return false;
    }
    // Replacing a bundle another instance runs from would pull it from under
    // that instance: start-up reports the duplicate launch instead.
    if (anotherProcessHoldsTheLock()) {
        return false;
    }
    // Waits for the answer; kFirstButton is "Move to Applications".
    const int answer = environment_.runner->runModal(offerAlert());
    // Quitting while the offer waits is no refusal: the quit is under way, so
    // start-up stops here, and the next launch offers again.
    if (answer == ModalRunner::kEndedByQuit) {
        return true;
    }
    if (answer != ModalRunner::kFirstButton) {
        logger.info("Move to Applications: user declined (will ask again next launch)");
        return false;
    }
    const auto target = applicationsInstallPath(environment_.home);
    try {
        // A failure is logged and start-up goes on from the current location.
        installIntoApplications(*environment_.bundlePath, target);
    } catch (const std::exception& error) {
        logger.error("Move to Applications failed: {}", error.what());
        return false;
    }
    logger.info("Move to Applications: moved to {}; relaunching", target.string());
    if (environment_.relaunch) {
        // E.g. ~/Applications/Quorvane.app/Contents/MacOS/Quorvane with the default executable
        // name.
        environment_.relaunch(target / "Contents/MacOS" / environment_.executableName);
    }
    if (environment_.terminate) {
        // Termination was requested, so true tells start-up to stop here.
        environment_.terminate();
    }
    return true;
}

}  // namespace quorvane
