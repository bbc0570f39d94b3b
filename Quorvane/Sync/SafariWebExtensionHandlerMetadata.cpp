// The scripts' folder metadata ("metadataModify", "waitForMetadataUpdate",
// "getMetadataMtime") and the commands the application leaves for them
// ("consumePendingCommands", "awaitCommand").

#include <sys/stat.h>

#include <mutex>

#include "Storage/DarwinNotifications.hpp"
#include "Sync/FolderMetadataOperations.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane {

namespace {

// The "filename" of a metadata message when the allowlist admits it.
std::optional<std::string> metadataFileName(const json::object& message) {
    // A missing filename and one the allowlist refuses both give nothing, and callers answer both
    // with the same allowlist error.
    auto name = jsonString(message, "filename");
    if (!name || !SafariWebExtensionHandler::isAllowedMetadataFileName(*name)) {
        return std::nullopt;
    }
    return name;
}

// A non-empty array of command objects, else nothing.
const json::array* commandList(const json::value* document) {
    // Null when the document is not an object or its "commands" is not an array; callers take null
    // as no pending commands.
    const json::object* object = jsonObject(document);
    return object != nullptr ? jsonObjectArray(*object, "commands") : nullptr;
}

// The age must be strictly below maxAge: now 100, timestamp 40 and maxAge 60 give an age of 60, so
// the command is stale; a timestamp ahead of now counts as fresh.
bool isFresh(double timestamp, double now, double maxAge) {
    return maxAge > now - timestamp;
}

}  // namespace

// The prefix is required and '/' and NUL are refused, so the name stays one entry directly in the
// container and is not cut short by the C string passed to lstat.
bool SafariWebExtensionHandler::isAllowedMetadataFileName(std::string_view name) {
    return name.starts_with(kMetadataFilePrefix) && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

json::value SafariWebExtensionHandler::metadataModifyTransform(
    const std::optional<json::value>& current, std::string_view type, const json::object& operation,
    std::optional<MetadataOperationError>& error) const {
    // A refusal is caught rather than thrown through modifyStorageValue: the error goes out
    // through the reference, and the current value, or an empty object when none exists, is still
    // returned as the transform's result.
    try {
        return FolderMetadataOperations::apply(type, operation, current, clock_);
    } catch (const MetadataOperationError& refused) {
        error = refused;
        return current ? *current : json::value(json::object());
    }
}

json::object SafariWebExtensionHandler::metadataModify(const json::object& message) {
    const ClickDiagOperation op(clock_);
    const json::object* operation = jsonObject(message, "operation");
    const auto type = operation != nullptr ? jsonString(*operation, "type") : std::nullopt;
    // Logged before any check, with "?" for a missing type, so rejected requests leave an entry
    // too.
    ClickDiagLog::metadataModifyEnter(op, type ? *type : "?");

    // Checked before the type, so a message failing both gets the allowlist error.
    auto filename = metadataFileName(message);
    if (!filename) {
        ClickDiagLog::metadataModifyNotAllowed(op);
        return errorReply("metadataModify: filename out of allowlist");
    }
    if (!type) {
        ClickDiagLog::metadataModifyMissingOperation(op);
        return errorReply("metadataModify: missing operation");
    }

    std::optional<MetadataOperationError> error;
    std::optional<AppGroupManager::StorageModification> outcome;
    {
        std::lock_guard lock(storageLock());
        outcome = appGroup_.modifyStorageValue(*filename, [&](const std::optional<json::value>& current) {
            return metadataModifyTransform(current, *type, *operation, error);
        });
    }
    // The refusal is checked first, so it is reported whatever modifyStorageValue returned; only
    // then does a present outcome count as a write.
    if (error) {
        diagMetadataDispatchError(op, error->text());
        return errorReply("metadataModify: " + error->text());
    }
    if (outcome) {
        postDataUpdated();
        diagMetadataOK(op);
        return json::object{{"success", true}, {"newValue", std::move(outcome->newValue)}};
    }
    diagMetadataWriteFailed(op);
    return errorReply("metadataModify: write failed");
}

std::optional<double> SafariWebExtensionHandler::metadataModificationTime(std::string_view filename) const {
    const auto path = appGroup_.location(filename);
    struct stat info {};
    // lstat examines the entry itself without following a link; an unresolved location or a failed
    // stat, as for a file not yet written, gives no time.
    if (!path || ::lstat(path->c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Milliseconds with a fraction: 2 s and 500000000 ns give 2000 + 500 = 2500.0.
    return static_cast<double>(info.st_mtim.tv_sec) * 1000.0 +
           static_cast<double>(info.st_mtim.tv_nsec) / 1e6;
}

json::object SafariWebExtensionHandler::waitForMetadataUpdate(const json::object& message) {
    auto filename = metadataFileName(message);
    if (!filename) {
        return errorReply("waitForMetadataUpdate: filename out of allowlist");
    }
    // Without lastMtime the baseline is 0, so any existing file answers on the first check.
    const double last = jsonNumber(message, "lastMtime").value_or(0);
    if (!appGroup_.containerURL()) {
        return errorReply("waitForMetadataUpdate: no app group container");
    }
    // At most kWaitIterations checks, sleeping kWaitInterval after each miss including the last;
    // the first mtime strictly newer than last ends the wait.
    for (int iteration = 0; iteration < kWaitIterations; ++iteration) {
        if (auto mtime = metadataModificationTime(*filename); mtime && *mtime > last) {
            return json::object{{"mtime", *mtime}};
        }
        clock_.sleepFor(kWaitInterval);
    }
    return json::object{{"noChange", true}};
}

json::object SafariWebExtensionHandler::getMetadataMtime(const json::object& message) {
    auto filename = metadataFileName(message);
    if (!filename) {
        return errorReply("getMetadataMtime: filename out of allowlist");
    }
    if (!appGroup_.containerURL()) {
        return errorReply("getMetadataMtime: no app group container");
    }
    if (auto mtime = metadataModificationTime(*filename)) {
        return json::object{{"mtime", *mtime}};
    }
    // A missing or unreadable file reads as 0, the baseline waitForMetadataUpdate assumes when
    // lastMtime is absent.
    return json::object{{"mtime", 0}};
}

// Non-objects and entries without a numeric timestamp are skipped; the first fresh command returns
// true.
bool SafariWebExtensionHandler::hasRecentCommand(const json::array& commands, double now, double maxAge) {
    for (const auto& command : commands) {
        const json::object* object = command.if_object();
        auto timestamp = object != nullptr ? jsonNumber(*object, "timestamp") : std::nullopt;
        if (timestamp && isFresh(*timestamp, now, maxAge)) {
            return true;
        }
    }
    return false;
}

// The returned document always carries an empty list, so every command read, fresh or stale,
// leaves the file; only fresh ones with a string hash reach collected, their timestamp kept as
// stored.
json::value SafariWebExtensionHandler::takeFreshCommands(const std::optional<json::value>& current,
                                                         double now, double maxAge, json::array& collected) {
    const json::array* commands = current ? commandList(&*current) : nullptr;
    if (commands != nullptr) {
        for (const auto& command : *commands) {
            const json::object& object = command.get_object();
            auto hash = jsonString(object, "hash");
            const json::value* timestamp = jsonField(object, "timestamp");
            auto seconds = jsonNumber(timestamp);
            if (hash && seconds && isFresh(*seconds, now, maxAge)) {
                collected.push_back(json::object{{"hash", std::move(*hash)}, {"timestamp", *timestamp}});
            }
        }
    }
    return json::object{{"commands", json::array()}};
}

// Runs under the file's coordination but not under the storage lock: the
// application appends with the same coordinated read-modify-write, so no
// command is lost between the read and the emptying.
json::object SafariWebExtensionHandler::consumePendingCommands(const json::object&) {
    // Taken once before the read so every command is judged against one instant.
    const double now = clock_.nowSeconds();
    json::array collected;
    appGroup_.modifyStorageValue(kPendingCommandsFileName, [&](const std::optional<json::value>& current) {
        return takeFreshCommands(current, now, kCommandMaxAgeSeconds, collected);
    });
    return json::object{{"commands", std::move(collected)}};
}

json::object SafariWebExtensionHandler::awaitCommand(const json::object& message) {
    // Zero or a negative maxIterations skips the loop and answers noChange at once.
    std::int64_t iterations = jsonInt(message, "maxIterations").value_or(kDefaultAwaitIterations);
    for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
        if (appGroup_.containerURL()) {
            // Only read, never emptied: consumePendingCommands is what takes commands out of the
            // file.
            if (auto document = appGroup_.readJSON(kPendingCommandsFileName)) {
                const json::value value(std::move(*document));
                const json::array* commands = commandList(&value);
                if (commands != nullptr && !commands->empty() &&
                    hasRecentCommand(*commands, clock_.nowSeconds(), kCommandMaxAgeSeconds)) {
                    return json::object{{"hasCommands", true}};
                }
            }
        }
        clock_.sleepFor(kWaitInterval);
    }
    return json::object{{"noChange", true}};
}

void SafariWebExtensionHandler::diagMetadataDispatchError(const ClickDiagOperation& op,
                                                          std::string_view error) {
    // The line is passed as a lambda, so it is built only if ClickDiagLog::log calls it; the error
    // text is escaped first.
    ClickDiagLog::log([&] {
        return "metadataModify id=" + op.id() +
               " DISPATCH_ERR dt=" + std::to_string(op.elapsedMilliseconds()) +
               "ms err=" + ClickDiagLog::escape(error);
    });
}

void SafariWebExtensionHandler::diagMetadataWriteFailed(const ClickDiagOperation& op) {
    ClickDiagLog::log([&] {
        return "metadataModify id=" + op.id() +
               " WRITE_FAILED dt=" + std::to_string(op.elapsedMilliseconds()) + "ms";
    });
}

void SafariWebExtensionHandler::diagMetadataOK(const ClickDiagOperation& op) {
    ClickDiagLog::log([&] {
        return "metadataModify id=" + op.id() + " OK dt=" + std::to_string(op.elapsedMilliseconds()) + "ms";
    });
}

}  // namespace quorvane
