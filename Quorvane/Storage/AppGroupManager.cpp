/*
 * Resolves the shared container and carries out the gateway's reads and writes. Resolution takes a
 * per-process directory under a test host; otherwise it takes the group container when it is
 * private and writable, else the client's own fallback under the home directory. Every named
 * operation goes through coordinate, which maps a checked name into the container and runs the
 * accessor inside the file coordinator's access. Reads record their byte count in
 * AppGroupReadStats unless the file is empty and counting empties was not asked for.
 * setProcessClient must run before shared() is first called, because shared() resolves the
 * container only once.
 */
#include "Storage/AppGroupManager.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Platform/TestHost.hpp"
#include "Storage/AppGroupReadStats.hpp"

namespace quorvane {

namespace {

// A directory we made ourselves or that is plainly ours: not a link, owned by
// us, and writable by nobody else. A shared temporary directory could hold one
// that another user planted.
bool isPrivateDirectory(const std::filesystem::path& dir) {
    struct stat info {};
    // lstat, not stat, so a symbolic link at the name is seen as a link and rejected rather than
    // followed.
    if (lstat(dir.c_str(), &info) != 0) {
        return false;
    }
    // 022 masks the group and other write bits: mode 0755 passes, 0775 fails.
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

std::filesystem::path testHostContainer(const ContainerEnvironment& environment) {
    const std::filesystem::path tmp = environment.temporaryDirectory;
    std::filesystem::path dir = tmp / ("quorvane-testhost-" + std::to_string(environment.processId));
    // mkdir fails when the name already exists; an existing directory is reused only if it passes
    // the ownership and mode check.
    if (::mkdir(dir.c_str(), 0700) == 0 || isPrivateDirectory(dir)) {
        return dir;
    }
    // Someone else's directory stands at the predictable name: use a fresh one.
    std::string pattern = dir.string() + "-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so pattern
    // then holds its real name.
    if (mkdtemp(pattern.data()) != nullptr) {
        return std::filesystem::path(pattern);
    }
    return dir;
}

bool probeWritable(const std::filesystem::path& dir, pid_t pid) {
    // A non-zero result from the fault point makes the directory count as unwritable without
    // touching the disk.
    if (FaultInjection::check("appGroup.probe") != 0) {
        return false;
    }
    // The pid in the name keeps the probes of concurrent processes apart.
    const std::filesystem::path probe = dir / (".quorvane-probe-" + std::to_string(pid));
    // O_NOFOLLOW makes the open fail rather than follow a link at the probe name; a successful
    // open is the whole test, so the file is closed and unlinked at once.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Where a client falls back inside the home when the group container cannot
// be used. The application and the extension never share one: a write the
// extension queued there and answered as not carried out would be carried
// out by a later launch that fell back too.
std::filesystem::path fallbackDirectory(const std::filesystem::path& home, ContainerClient client) {
    return home / (client == ContainerClient::extension
                       ? "Library/Application Support/Quorvane Extension/shared"
                       : "Library/Application Support/Quorvane/shared");
}

// Atomic so that setProcessClient in main and current() on whichever thread first resolves the
// container agree; the application is the default.
std::atomic<ContainerClient> processClient{ContainerClient::application};

}  // namespace

void ContainerEnvironment::setProcessClient(ContainerClient client) {
    processClient.store(client);
}

ContainerEnvironment ContainerEnvironment::current() {
    ContainerEnvironment environment;
    environment.client = processClient.load();
    environment.testHost = TestHost::isActive();
    environment.temporaryDirectory = quorvane::temporaryDirectory();
    environment.processId = getpid();
    environment.groupContainer = groupContainerPath();
    // homeDirectory stays empty here, so resolveContainer looks up the real home only when it
    // needs the fallback.
    environment.userId = geteuid();
    return environment;
}

std::optional<std::filesystem::path> AppGroupManager::resolveContainer(
    const ContainerEnvironment& environment) {
    // Under a test host neither the group container nor the fallback is consulted.
    if (environment.testHost) {
        return testHostContainer(environment);
    }
    // Others able to write in the container could plant links and FIFOs in
    // it or break every write: a container of another user, or one whose
    // mode cannot be made 0700, counts as none (the refusal is logged).
    auto usable = [&](const std::filesystem::path& dir) {
        // Both steps must succeed: create the directory if it is absent, then make sure it is
        // private to environment.userId.
        return createDirectories(dir, 0700) &&
               ensurePrivateDirectory(dir, nullptr, /*followLink=*/true, environment.userId);
    };
    if (environment.groupContainer) {
        const std::filesystem::path& group = *environment.groupContainer;
        // The group container must also accept a new file; failing either test moves on to the
        // fallback, which is not probed.
        if (usable(group) && probeWritable(group, environment.processId)) {
            return group;
        }
    }
    const std::filesystem::path fallback =
        fallbackDirectory(environment.homeDirectory.empty() ? realHomeDirectory() : environment.homeDirectory,
                          environment.client);
    // With neither directory usable the gateway has no container, and every named operation then
    // yields nothing or false.
    if (!usable(fallback)) {
        return std::nullopt;
    }
    return fallback;
}

AppGroupManager& AppGroupManager::shared() {
    // Resolved on the first call only, under thread-safe static initialisation, and never deleted,
    // so the reference stays valid until the process exits.
    static AppGroupManager* instance = new AppGroupManager(resolveContainer(ContainerEnvironment::current()));
    return *instance;
}

AppGroupManager::AppGroupManager(std::optional<std::filesystem::path> container)
    : container_(std::move(container)) {}

bool AppGroupManager::isValidFileName(std::string_view name) {
    return isPlainFileName(name);
}

std::optional<std::filesystem::path> AppGroupManager::location(std::string_view name) const {
    // A rejected name is never joined onto the container path.
    if (!container_ || !isValidFileName(name)) {
        return std::nullopt;
    }
    return *container_ / std::string(name);
}

bool AppGroupManager::coordinate(std::string_view name, CoordinationMode mode,
                                 const FileCoordinator::Accessor& accessor) const {
    auto path = location(name);
    if (!path) {
        return false;
    }
    // The coordinator's result is returned; whether the accessor itself succeeded reaches the
    // caller only through its captures.
    return FileCoordinator::coordinate(*path, mode, accessor);
}

std::optional<std::string> AppGroupManager::loadCounted(const std::filesystem::path& path, bool countEmpty) {
    auto data = readWholeFile(path);
    if (!data) {
        return std::nullopt;
    }
    // For example, an empty file read with countEmpty false returns "" and records nothing; with
    // true it records 0.
    if (!data->empty() || countEmpty) {
        AppGroupReadStats::record(static_cast<std::int64_t>(data->size()));
    }
    return data;
}

bool AppGroupManager::writeData(const std::filesystem::path& path, std::string_view data) {
    std::string error;
    if (!writeFileAtomically(path, data, &error)) {
        // The error text is only printed; callers see false.
        printLine("[AppGroupManager] Write failed: " + error);
        return false;
    }
    return true;
}

std::optional<json::object> AppGroupManager::readJSON(std::string_view name,
                                                      json::storage_ptr storage) const {
    std::optional<json::object> result;
    // coordinate's own result is ignored, so a refused access, a missing file, unparsable text or
    // a non-object all leave result empty.
    coordinate(name, CoordinationMode::Reading, [&](const std::filesystem::path& path) {
        // Counting empties here means an empty file is recorded even though it then yields no
        // object.
        auto data = loadCounted(path, true);
        if (!data) {
            return;
        }
        auto value = parseJson(*data, storage);
        if (value && value->is_object()) {
            result = std::move(value->get_object());
        }
    });
    return result;
}

std::optional<json::value> AppGroupManager::readJSONValue(std::string_view name,
                                                          json::storage_ptr storage) const {
    std::optional<json::value> result;
    coordinate(name, CoordinationMode::Reading, [&](const std::filesystem::path& path) {
        auto data = loadCounted(path, false);
        // An empty file is neither counted nor parsed, and so has no value.
        if (!data || data->empty()) {
            return;
        }
        result = parseJson(*data, storage);
    });
    return result;
}

std::optional<std::string> AppGroupManager::readData(std::string_view name, bool countEmpty) const {
    std::optional<std::string> result;
    coordinate(name, CoordinationMode::Reading,
               [&](const std::filesystem::path& path) { result = loadCounted(path, countEmpty); });
    return result;
}

std::optional<ReadableFile> AppGroupManager::openForReading(std::string_view name, bool countEmpty) const {
    std::optional<ReadableFile> result;
    coordinate(name, CoordinationMode::Reading, [&](const std::filesystem::path& path) {
        // The size recorded is the whole file at opening, however much the caller later reads.
        result = ReadableFile::open(path);
        if (result && (result->size() > 0 || countEmpty)) {
            AppGroupReadStats::record(static_cast<std::int64_t>(result->size()));
        }
    });
    return result;
}

std::optional<std::string> AppGroupManager::readDataUnlessUnchanged(std::string_view name, bool countEmpty,
                                                                    std::string_view known,
                                                                    bool& unchanged) const {
    unchanged = false;
    std::optional<std::string> result;
    coordinate(name, CoordinationMode::Reading, [&](const std::filesystem::path& path) {
        result = readWholeFileUnlessSame(path, known, unchanged);
        // When unchanged, the file matches known, so known.size() is counted although no second
        // copy is held; a 4096-byte match records 4096.
        const std::size_t size = unchanged ? known.size() : (result ? result->size() : 0);
        if (result && (size > 0 || countEmpty)) {
            AppGroupReadStats::record(static_cast<std::int64_t>(size));
        }
    });
    return result;
}

bool AppGroupManager::writeJSON(std::string_view name, const json::object& object) const {
    // An unencodable object is refused before any coordinated access is taken.
    if (!isJsonEncodable(object)) {
        return false;
    }
    return writeJSONText(name, serializeJson(object));
}

bool AppGroupManager::writeJSONText(std::string_view name, std::string_view text) const {
    bool written = false;
    // written stays false when coordination is refused, so false covers both a refused access and
    // a failed write.
    coordinate(name, CoordinationMode::Replacing,
               [&](const std::filesystem::path& path) { written = writeData(path, text); });
    return written;
}

}  // namespace quorvane
