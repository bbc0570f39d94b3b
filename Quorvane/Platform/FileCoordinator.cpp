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

namespace quorvane {

namespace {

// Sidecars this thread holds, so nested access to one document cannot
// deadlock against its own lock.
thread_local std::set<std::string> tHeldSidecars;

}  // namespace

std::filesystem::path FileCoordinator::sidecarPath(const std::filesystem::path& document) {
    // Every document of a valid name gets a valid sidecar name of its own.
    return document.parent_path() / ".coordination" /
           boundedDerivedName("", document.filename().string(), ".lock");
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
    const std::filesystem::path directory = sidecar.parent_path();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    const int operation = mode == CoordinationMode::Reading ? LOCK_SH : LOCK_EX;
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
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
