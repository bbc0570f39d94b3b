// The write queue and the change-event log of the shared container.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "Platform/AtomicFile.hpp"
#include "Platform/Log.hpp"
#include "Platform/SetAside.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

namespace {

constexpr auto kWriteResultPollInterval = std::chrono::milliseconds(100);
// Longer waits than this are waits forever; the bound keeps the deadline's
// arithmetic finite.
constexpr double kLongestWriteResultWait = 1e9;

const Logger& logger() {
    static const Logger log("AppGroupManager");
    return log;
}

// Moves a file that cannot be parsed out of the way under a name of its own,
// so that what it holds (other clients' requests) is kept for a person to
// look at instead of being overwritten. False when it stays where it is.
bool setAside(const std::filesystem::path& path) {
    std::string why;
    const std::optional<std::string> aside = setAsideUnreadable(path, &why);
    if (!aside) {
        logger().error("Could not set aside the unreadable {}", why);
        return false;
    }
    logger().error("Set aside the unreadable {} as {}", path.filename().string(), *aside);
    return true;
}

// The root object for a read-modify-write. A missing or empty file starts
// over from an empty object, and so does a damaged one once it has been set
// aside; a file that exists but cannot be read right now (no descriptors
// left, I/O error) gives nothing, so its content is never replaced by accident.
std::optional<json::object> loadRootForUpdate(const std::filesystem::path& path) {
    int error = 0;
    auto data = readWholeFile(path, &error);
    if (!data) {
        if (error == ENOENT) {
            return json::object{};
        }
        return std::nullopt;
    }
    auto value = parseJson(*data);
    if (value && value->is_object()) {
        return std::move(value->get_object());
    }
    if (data->empty() || setAside(path)) {
        return json::object{};
    }
    return std::nullopt;
}

// A copy of the root's list under `key` when it is an array of objects, else
// an empty list.
json::array objectsIn(const json::object& root, std::string_view key) {
    const json::array* existing = jsonObjectArray(root, key);
    return existing != nullptr ? *existing : json::array{};
}

// Inside a coordinated access: reads the root, lets `change` edit it and
// replaces the file with the result. False, with the file untouched, when the
// file can't be read, `change` declines or throws, or the root can't be encoded.
bool rewriteRoot(const std::filesystem::path& path, const std::function<bool(json::object&)>& change) {
    auto root = loadRootForUpdate(path);
    if (!root) {
        return false;
    }
    try {
        if (!change(*root)) {
            return false;
        }
    } catch (const std::exception&) {
        // The gateway reports failure by its result; the file stays as it was.
        return false;
    }
    if (!isJsonEncodable(*root)) {
        return false;
    }
    // Never a file that its own readers would refuse (nested too deeply).
    if (jsonNestingDepth(*root) > kJsonMaxDepth) {
        logger().error("Not writing {}: it would nest deeper than its readers parse",
                       path.filename().string());
        return false;
    }
    return writeFileAtomically(path, serializeJson(*root));
}

// Puts the request after the queued ones; "results" is added when missing and
// otherwise left as it is, whatever it holds.
void appendRequest(json::object& root, json::object request) {
    json::array requests = objectsIn(root, "requests");
    requests.emplace_back(std::move(request));
    root["requests"] = std::move(requests);
    if (!root.contains("results")) {
        root["results"] = json::array{};
    }
}

// Whether a queued request or a result already carries `id`. Results are
// looked through whatever else their list holds.
bool isIdTaken(const json::object& root, std::string_view id) {
    for (std::string_view key : {"requests", "results"}) {
        const json::array* list = jsonArray(jsonField(root, key));
        if (list == nullptr) {
            continue;
        }
        for (const json::value& element : *list) {
            const json::object* entry = element.if_object();
            auto entryId = entry != nullptr ? jsonString(*entry, "id") : std::nullopt;
            if (entryId && *entryId == id) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool AppGroupManager::enqueueWriteRequest(const json::object& request) const {
    bool written = false;
    coordinate(kWriteQueueFile, CoordinationMode::Merging, [&](const std::filesystem::path& path) {
        written = rewriteRoot(path, [&](json::object& root) {
            appendRequest(root, request);
            return true;
        });
    });
    return written;
}

std::optional<std::string> AppGroupManager::enqueueWriteRequest(
    json::object request, const std::function<std::string()>& redrawId) const {
    std::optional<std::string> queued;
    coordinate(kWriteQueueFile, CoordinationMode::Merging, [&](const std::filesystem::path& path) {
        // The check and the append share one access: a writer that drew the
        // same id in the same millisecond waits for it and then sees ours.
        std::optional<std::string> id = jsonString(request, "id");
        const bool written = rewriteRoot(path, [&](json::object& root) {
            for (int draws = 0; !id || isIdTaken(root, *id); ++draws) {
                if (!redrawId || draws == kMaxRequestIdDraws) {
                    return false;
                }
                id = redrawId();
                request["id"] = *id;
            }
            appendRequest(root, std::move(request));
            return true;
        });
        if (written) {
            queued = std::move(id);
        }
    });
    return queued;
}

bool AppGroupManager::updateWriteQueue(const std::function<json::object(json::object)>& transform) const {
    bool written = false;
    coordinate(kWriteQueueFile, CoordinationMode::Merging, [&](const std::filesystem::path& path) {
        written = rewriteRoot(path, [&](json::object& root) {
            root = transform(std::move(root));
            return true;
        });
    });
    return written;
}

bool AppGroupManager::appendChangeEvents(std::vector<json::object> events) const {
    if (events.empty()) {
        return true;
    }
    bool written = false;
    coordinate(kChangeLogFile, CoordinationMode::Merging, [&](const std::filesystem::path& path) {
        written = rewriteRoot(path, [&](json::object& root) {
            json::array kept = objectsIn(root, "events");
            std::int64_t nextOffset = jsonInt(root, "nextOffset").value_or(0);
            const auto count = static_cast<std::int64_t>(events.size());
            if (nextOffset > std::numeric_limits<std::int64_t>::max() - count) {
                // Offsets that cannot grow any further: a damaged log, started again.
                nextOffset = 0;
                kept.clear();
            }
            for (std::int64_t i = 0; i < count; ++i) {
                json::object& event = events[static_cast<std::size_t>(i)];
                event["_offset"] = nextOffset + i;
                kept.emplace_back(std::move(event));
            }
            nextOffset += count;
            if (kept.size() > kMaxChangeEvents) {
                kept.erase(kept.begin(),
                           kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kMaxChangeEvents));
            }
            root["events"] = std::move(kept);
            root["nextOffset"] = nextOffset;
            return true;
        });
    });
    return written;
}

std::optional<ChangeEventsResult> AppGroupManager::readChangeEvents(std::int64_t since) const {
    auto root = readJSON(kChangeLogFile);
    if (!root) {
        return std::nullopt;
    }
    const json::array* events = jsonObjectArray(*root, "events");
    const std::int64_t nextOffset = jsonInt(*root, "nextOffset").value_or(0);
    const std::int64_t beforeNext =
        nextOffset > std::numeric_limits<std::int64_t>::min() ? nextOffset - 1 : nextOffset;

    ChangeEventsResult result;
    if (events == nullptr || events->empty()) {
        result.latestOffset = beforeNext > 0 ? beforeNext : 0;
        return result;
    }
    auto offsetOf = [](const json::value& event) { return jsonInt(event.get_object(), "_offset"); };
    result.oldestOffset = offsetOf(events->front()).value_or(0);
    result.latestOffset = offsetOf(events->back()).value_or(beforeNext);

    if (since > 0 && since < result.oldestOffset) {
        // The reader fell out of the kept window.
        result.fullRefreshRequired = true;
        return result;
    }
    if (since == 0 && nextOffset >= 1) {
        // A new reader starts at the newest offset.
        return result;
    }
    if (since > result.latestOffset) {
        // The reader is ahead of the log: the log was lost and started again,
        // so what it holds cannot be placed after what the reader has seen.
        result.fullRefreshRequired = true;
        return result;
    }
    for (const json::value& event : *events) {
        auto offset = offsetOf(event);
        if (offset && *offset > since) {
            result.events.push_back(event.get_object());
        }
    }
    return result;
}

std::optional<json::object> AppGroupManager::waitForWriteResult(std::string_view id, double timeout,
                                                                Clock& clock) const {
    if (!containerURL() || !(timeout > 0)) {
        return std::nullopt;
    }
    const auto wait = std::chrono::duration<double>(std::min(timeout, kLongestWriteResultWait));
    const auto deadline = clock.monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
    while (clock.monotonicNow() < deadline) {
        if (auto result = readWriteResult(id)) {
            return result;
        }
        clock.sleepFor(kWriteResultPollInterval);
    }
    return std::nullopt;
}

std::optional<json::object> AppGroupManager::readWriteResult(std::string_view id) const {
    auto root = readJSON(kWriteQueueFile);
    if (!root) {
        return std::nullopt;
    }
    const json::array* results = jsonObjectArray(*root, "results");
    if (results == nullptr) {
        return std::nullopt;
    }
    for (const json::value& element : *results) {
        const json::object& result = element.get_object();
        if (auto resultId = jsonString(result, "id"); resultId && *resultId == id) {
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane
