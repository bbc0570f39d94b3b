#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileCoordinator.hpp"
#include "Platform/Json.hpp"

namespace quorvane {

// What the resolution of the container looks at; the defaults are this process's.
struct ContainerEnvironment {
    bool testHost = false;
    std::filesystem::path temporaryDirectory;
    pid_t processId = 0;
    // The location the system offers as the group container, if any.
    std::optional<std::filesystem::path> groupContainer;
    std::filesystem::path homeDirectory;

    static ContainerEnvironment current();
};

// The one gateway to the JSON documents of the shared container. Every read
// and every atomic whole-file write runs inside its own coordinated access, so
// the application, the extension and their threads never see half a file. The
// gateway never throws: failure is nothing, false or an empty list.
class AppGroupManager {
public:
    static AppGroupManager& shared();

    // A gateway over a given directory (tests, tools); nothing means no container.
    explicit AppGroupManager(std::optional<std::filesystem::path> container);

    static std::filesystem::path resolveContainer(const ContainerEnvironment& environment);

    const std::optional<std::filesystem::path>& containerURL() const { return container_; }

    // `storage` holds the parsed document (see parseJson).
    std::optional<json::object> readJSON(std::string_view name, json::storage_ptr storage = {}) const;
    bool writeJSON(std::string_view name, const json::object& object) const;
    std::optional<json::value> readJSONValue(std::string_view name, json::storage_ptr storage = {}) const;

    // A plain name inside the container: not empty, not "." or "..", no "/" and no NUL.
    static bool isValidFileName(std::string_view name);

    // The document's location, or nothing without a container or for a bad name.
    std::optional<std::filesystem::path> location(std::string_view name) const;

protected:
    // Runs `accessor` in a coordinated access to the named document. False, with
    // nothing done, when there is no container, the name is not a plain name, or
    // the coordination could not be had.
    bool coordinate(std::string_view name, CoordinationMode mode, const FileCoordinator::Accessor& accessor) const;

    // Loads a document inside an access: counts the read unless the file is empty
    // and `countEmpty` is false.
    static std::optional<std::string> loadCounted(const std::filesystem::path& path, bool countEmpty);

    // Writes inside an access; prints the "Write failed" line on failure.
    static bool writeData(const std::filesystem::path& path, std::string_view data);

private:
    std::optional<std::filesystem::path> container_;
};

}  // namespace quorvane
