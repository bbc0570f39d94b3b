#include "Platform/FileCoordinator.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "Platform/FaultInjection.hpp"
#include "Platform/FileNames.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

// Sidecars this thread holds, so nested access to one document cannot
// deadlock against its own lock.
thread_local std::set<std::string> tHeldSidecars;

// flock, taken again when a signal interrupts the wait; errno tells a failure.
bool lockSidecar(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

std::filesystem::path FileCoordinator::sidecarDirectory(const std::filesystem::path& directory) {
    return directory / ".coordination";
}

std::filesystem::path FileCoordinator::sidecarPath(const std::filesystem::path& document) {
    // Every document of a valid name gets a valid sidecar name of its own.
    return sidecarDirectory(document.parent_path()) /
           boundedDerivedName("", document.filename().string(), kSidecarSuffix);
}

std::optional<UniqueFd> FileCoordinator::tryLockForWriting(const std::filesystem::path& sidecar,
                                                           int* errorCode) {
    auto failed = [&](int error) {
        if (errorCode != nullptr) {
            *errorCode = error;
        }
        return std::nullopt;
    };
    // Opened as an access opens it, but never made: a sidecar that is not
    // there guards no access. Never waited on either, should a FIFO stand in
    // its place.
    UniqueFd fd(::open(sidecar.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return failed(errno);
    }
    if (!lockSidecar(fd.get(), LOCK_EX | LOCK_NB)) {
        return failed(errno);
    }
    return fd;
}

bool FileCoordinator::coordinate(const std::filesystem::path& document, CoordinationMode mode,
                                 const Accessor& accessor) {
    const std::filesystem::path sidecar = sidecarPath(document);
    const std::string key = sidecar.string();
    if (tHeldSidecars.count(key) != 0) {
        accessor(document);
        return true;
    }
    if (FaultInjection::check("coordinate") != 0) {
        return false;
    }
    // A link or a directory of others in the sidecars' place would put our
    // locks (and their files) elsewhere.
    if (!ensurePrivateDirectory(sidecar.parent_path())) {
        return false;
    }
    int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (!lockSidecar(fd, mode == CoordinationMode::Reading ? LOCK_SH : LOCK_EX)) {
        ::close(fd);
        return false;
    }
    struct Release {
        int fd;
        std::string key;
        ~Release() {
            tHeldSidecars.erase(key);
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    } release{fd, key};
    tHeldSidecars.insert(key);
    accessor(document);
    return true;
}

}  // namespace quorvane
