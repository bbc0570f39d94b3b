// The stored values of the extension's scripts: one JSON file per key.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/ClickDiagLog.hpp"

namespace quorvane {

namespace {

// Stored keys map to file names "storage_<key>.json"; storageKeys strips these two parts back off,
// so both must stay in step with storageFileName.
constexpr std::string_view kStoragePrefix = "storage_";
constexpr std::string_view kStorageSuffix = ".json";

// The value a file holds: nothing when it is missing, empty or damaged. These
// reads belong to a write and are not counted as container reads.
std::optional<json::value> readPreviousValue(const std::filesystem::path& path) {
    auto data = readWholeFile(path);
    // An empty file counts as no value, the same as a missing one, so callers never see a parse
    // failure for it.
    if (!data || data->empty()) {
        return std::nullopt;
    }
    return parseJson(*data);
}

}  // namespace

// For example, the key "theme" gives "storage_theme.json". The key is used as it stands.
std::string AppGroupManager::storageFileName(std::string_view key) {
    std::string name(kStoragePrefix);
    name += key;
    name += kStorageSuffix;
    return name;
}

// A slash would reach into a subdirectory, and a NUL would cut the path short at the system call.
// The empty key passes and gives "storage_.json", which storageKeys never lists.
bool AppGroupManager::isUsableStorageKey(std::string_view key) {
    return key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

// The previous value is read inside the same coordinated access as the write, so it is the value
// this write replaced. A value that cannot be encoded leaves the file untouched, but previous is
// still filled in.
AppGroupManager::StorageWriteResult AppGroupManager::setStorageValue(std::string_view name,
                                                                     const json::value& value) const {
    StorageWriteResult result;
    coordinate(name, CoordinationMode::Replacing, [&](const std::filesystem::path& path) {
        result.previous = readPreviousValue(path);
        if (!isJsonEncodable(value)) {
            return;
        }
        result.written = writeFileAtomically(path, serializeJson(value));
    });
    return result;
}

std::optional<AppGroupManager::StorageModification> AppGroupManager::modifyStorageValue(
    std::string_view name, const StorageTransform& transform) const {
    // Every trace line of this call carries this operation's id and time since start.
    const ClickDiagOperation op;
    ClickDiagLog::modifyEnter(op, name);
    // Without a container there is no file to coordinate on, so the trace gets FAIL_NO_URL and
    // nothing more.
    if (!container_) {
        ClickDiagLog::modifySuffix(op, " FAIL_NO_URL");
        return std::nullopt;
    }

    // These flags are set inside the accessor and read after it to choose the closing trace line.
    bool accessorRan = false;
    bool encodeFailed = false;
    bool writeFailed = false;
    std::optional<StorageModification> result;
    // When location gives nothing, coordination is skipped and coordinated stays false. The
    // accessor never runs, so the call is traced as NO_CLOSURE_RUN.
    const auto path = location(name);
    bool coordinated = false;
    try {
        coordinated =
            path && FileCoordinator::coordinate(
                        *path, CoordinationMode::Replacing, [&](const std::filesystem::path& target) {
                            accessorRan = true;
                            auto previous = readPreviousValue(target);
                            // The transform gets nothing for a missing, empty or damaged file. If
                            // it throws, the catch below writes the closing line and rethrows, and
                            // nothing is written.
                            json::value newValue = transform(previous);
                            if (!isJsonEncodable(newValue)) {
                                encodeFailed = true;
                                printLine(
                                    "[AppGroupManager] modifyStorageValue: transform returned "
                                    "non-JSON-encodable value");
                                ClickDiagLog::modifySuffix(op, " ENCODE_FAILED");
                                return;
                            }
                            std::string error;
                            if (!writeFileAtomically(target, serializeJson(newValue), &error)) {
                                writeFailed = true;
                                printLine("[AppGroupManager] modifyStorageValue write failed: " + error);
                                ClickDiagLog::modifyWriteFailed(op, error);
                                return;
                            }
                            // result is set only after the write reported success, so a returned
                            // value means the new content replaced the file.
                            result = StorageModification{std::move(previous), std::move(newValue)};
                        });
    } catch (...) {
        // A transform that throws writes nothing; the trace still gets its one closing line.
        ClickDiagLog::modifyFailed(op, false, false);
        throw;
    }

    // The checks run in a fixed order. A coordination failure wins even when the accessor ran.
    // Then an accessor that never ran, then success, and last the write or encode failure the
    // flags recorded.
    if (path && !coordinated) {
        ClickDiagLog::modifyCoordinationError(op, accessorRan,
                                              "could not coordinate access to \"" + std::string(name) + "\"");
    } else if (!accessorRan) {
        ClickDiagLog::modifyNoClosureRun(op);
    } else if (result) {
        ClickDiagLog::modifyOK(op);
    } else {
        ClickDiagLog::modifyFailed(op, writeFailed, encodeFailed);
    }
    return result;
}

AppGroupManager::StorageRemoveResult AppGroupManager::removeStorageValue(std::string_view name) const {
    StorageRemoveResult result;
    coordinate(name, CoordinationMode::Deleting, [&](const std::filesystem::path& path) {
        // The old value is read before the unlink, so the caller learns what was removed.
        result.previous = readPreviousValue(path);
        // A value that was never there is as removed as one that was.
        result.removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    });
    return result;
}

// An absent container, or one that cannot be opened, gives an empty list.
std::vector<std::string> AppGroupManager::storageKeys() const {
    std::vector<std::string> keys;
    if (!container_) {
        return keys;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(*container_, error);
    if (error) {
        return keys;
    }
    // A listing that breaks off halfway gives nothing rather than a partial list.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // The length must be strictly greater, so "storage_.json" is skipped. For example,
        // "storage_x.json" yields "x".
        if (name.size() > kStoragePrefix.size() + kStorageSuffix.size() && name.starts_with(kStoragePrefix) &&
            name.ends_with(kStorageSuffix)) {
            keys.push_back(name.substr(kStoragePrefix.size(),
                                       name.size() - kStoragePrefix.size() - kStorageSuffix.size()));
        }
    }
    // increment reports its failure through error and leaves the loop at its end, so an error here
    // means the listing stopped partway.
    if (error) {
        return {};
    }
    return keys;
}

}  // namespace quorvane
