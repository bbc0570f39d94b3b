#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileCoordinator.hpp"
#include "Platform/Json.hpp"
#include "Storage/ChangeEventsResult.hpp"

namespace quorvane {

// Which deliverable resolves the container. Each falls back to a directory
// of its own: the extension's is shared with nobody, so what it queues there
// while the group container is unusable never reaches any application.
enum class ContainerClient { application, extension };

// What the resolution of the container looks at; the defaults are this process's.
struct ContainerEnvironment {
    ContainerClient client = ContainerClient::application;
    bool testHost = false;
    std::filesystem::path temporaryDirectory;
    pid_t processId = 0;
    // The location the system offers as the group container, if any.
    std::optional<std::filesystem::path> groupContainer;
    // Where the fallback lies; empty for the account's real home, looked up
    // only when the fallback is needed: the password database asks the name
    // service, which a one-shot run of the extension should not pay for.
    std::filesystem::path homeDirectory;
    // Whose container may be used.
    unsigned userId = 0;

    // This process's, as the client it declared (the application unless
    // setProcessClient said otherwise).
    static ContainerEnvironment current();

    // The extension's main declares itself before anything uses the shared
    // gateway, whose container is resolved once.
    static void setProcessClient(ContainerClient client);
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

    // The group container when it is usable and ours, else the client's
    // fallback in the home directory; nothing when neither is a private
    // directory of ours.
    static std::optional<std::filesystem::path> resolveContainer(const ContainerEnvironment& environment);

    const std::optional<std::filesystem::path>& containerURL() const { return container_; }

    // `storage` holds the parsed document (see parseJson).
    std::optional<json::object> readJSON(std::string_view name, json::storage_ptr storage = {}) const;
    bool writeJSON(std::string_view name, const json::object& object) const;
    std::optional<json::value> readJSONValue(std::string_view name, json::storage_ptr storage = {}) const;
    // The bytes that readJSON (`countEmpty` true) or readJSONValue (false) would
    // parse, loaded and counted the same way, for a reader that keeps what it
    // parsed and can tell an unchanged document by its bytes.
    std::optional<std::string> readData(std::string_view name, bool countEmpty) const;
    // The same read, counted the same way, of a file whose bytes the reader
    // may still hold: when they equal `known`, `unchanged` is set and the
    // text returned is empty instead of a second copy.
    std::optional<std::string> readDataUnlessUnchanged(std::string_view name, bool countEmpty,
                                                       std::string_view known, bool& unchanged) const;
    // The document opened for reading in pieces, counted as a read of all of
    // it (unless empty and `countEmpty` is false), for a reader that keeps
    // none or only some of its bytes.
    std::optional<ReadableFile> openForReading(std::string_view name, bool countEmpty) const;
    // Writes text that is already the compact JSON encoding of an object (a
    // caller that encodes a large document itself need not build it twice).
    bool writeJSONText(std::string_view name, std::string_view text) const;

    // ---- Write queue ("write-queue.json") and change-event log ("bookmark-changes.json").
    // Defined in AppGroupManagerWriteQueue.cpp. Each read-modify-write runs inside
    // one coordinated access, so appends from both processes are never lost.
    // The extension enqueues and waits; the application updates and appends.

    // Appends a request after the queued ones; an existing "results" stays as it is.
    bool enqueueWriteRequest(const json::object& request) const;
    // As above, but the request never shares its "id" with a queued request or
    // a result: while the id is taken, `redrawId` gives it a new one, inside the
    // same coordinated access, so two writers that drew alike still differ.
    // The id it was queued under; nothing when nothing was written, which
    // includes `redrawId` finding no free id within kMaxRequestIdDraws tries.
    std::optional<std::string> enqueueWriteRequest(json::object request,
                                                   const std::function<std::string()>& redrawId) const;
    static constexpr int kMaxRequestIdDraws = 100;
    // Replaces the queue's root with what `transform` makes of it.
    bool updateWriteQueue(const std::function<json::object(json::object)>& transform) const;
    // Gives the events the next offsets ("_offset") and keeps the newest 200.
    bool appendChangeEvents(std::vector<json::object> events) const;
    std::optional<ChangeEventsResult> readChangeEvents(std::int64_t since) const;
    // Polls readWriteResult every 0.1 s until `timeout` seconds have passed.
    std::optional<json::object> waitForWriteResult(std::string_view id, double timeout,
                                                   Clock& clock = Clock::system()) const;
    // The first result with the id, or nothing.
    std::optional<json::object> readWriteResult(std::string_view id) const;
    // ---- End of the write queue and change-event log.

    // A plain name inside the container: not empty, not "." or "..", no "/" and no NUL.
    static bool isValidFileName(std::string_view name);

    // The document's location, or nothing without a container or for a bad name.
    std::optional<std::filesystem::path> location(std::string_view name) const;

    // ---- Stored values (AppGroupManagerStorage.cpp) ----------------------------
    // The scripts' value of key K lives in "storage_" + K + ".json"; these
    // operations also serve other container files that hold any JSON value
    // (such as "pending-commands.json"). Values are read and written with
    // fragments allowed. A missing, empty or damaged file has no value.

    // The whole file name of a key's value.
    static std::string storageFileName(std::string_view key);
    // A key that can name a file: no "/" and no NUL. Other keys are never used.
    static bool isUsableStorageKey(std::string_view key);

    struct StorageWriteResult {
        std::optional<json::value> previous;  // the value before the call
        bool written = false;                 // the new value is on disk
    };
    struct StorageRemoveResult {
        std::optional<json::value> previous;  // the value before the call
        bool removed = false;                 // no file is left (also when there was none)
    };
    struct StorageModification {
        std::optional<json::value> previous;
        json::value newValue;
    };
    // Gets the previous value (or nothing) and returns the value to write. It
    // runs inside the exclusive access and must not use the same file through
    // the gateway.
    using StorageTransform = std::function<json::value(const std::optional<json::value>& previous)>;

    StorageWriteResult setStorageValue(std::string_view name, const json::value& value) const;
    // (previous, new) when the new value was written, else nothing. Traces each
    // step in the click diagnostics log.
    std::optional<StorageModification> modifyStorageValue(std::string_view name,
                                                          const StorageTransform& transform) const;
    StorageRemoveResult removeStorageValue(std::string_view name) const;
    // The keys of the container's "storage_<key>.json" files, in directory order.
    std::vector<std::string> storageKeys() const;
    // ---- end of stored values ---------------------------------------------------

  protected:
    // Runs `accessor` in a coordinated access to the named document. False, with
    // nothing done, when there is no container, the name is not a plain name, or
    // the coordination could not be had.
    bool coordinate(std::string_view name, CoordinationMode mode,
                    const FileCoordinator::Accessor& accessor) const;

    // Loads a document inside an access: counts the read unless the file is empty
    // and `countEmpty` is false.
    static std::optional<std::string> loadCounted(const std::filesystem::path& path, bool countEmpty);

    // Writes inside an access; prints the "Write failed" line on failure.
    static bool writeData(const std::filesystem::path& path, std::string_view data);

  private:
    std::optional<std::filesystem::path> container_;
};

}  // namespace quorvane
