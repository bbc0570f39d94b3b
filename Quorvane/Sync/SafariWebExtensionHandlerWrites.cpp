// The change feed ("waitForChanges") and the bookmark writes, which the
// extension never makes itself: it queues them for the application, wakes it
// and waits for the result the application leaves in the queue file.

#include <random>

#include "Storage/DarwinNotifications.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane {

namespace {

json::object notRunningReply() {
    return json::object{{"noChange", true}, {"hostRunning", false}};
}

}  // namespace

void SafariWebExtensionHandler::useRequestNumberSource(RequestNumberSource source) {
    requestNumberSource_ = std::move(source);
}

int SafariWebExtensionHandler::drawRequestNumber() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> number(1000, 9999);
    return number(generator);
}

std::string SafariWebExtensionHandler::requestId(std::int64_t milliseconds, int number) {
    return fmt::format("req_{}_{}", milliseconds, number);
}

json::object SafariWebExtensionHandler::waitForChanges(const json::object& message) {
    const std::int64_t last = jsonLenientInt(message, "lastOffset").value_or(0);
    if (!isHostAppRunning()) {
        return notRunningReply();
    }
    for (int iteration = 0; iteration < kWaitIterations; ++iteration) {
        if (auto read = appGroup_.readChangeEvents(last)) {
            if (read->fullRefreshRequired) {
                return json::object{
                    {"fullRefreshRequired", true}, {"offset", read->latestOffset}, {"hostRunning", true}};
            }
            if (!read->events.empty()) {
                json::array changes;
                changes.reserve(read->events.size());
                for (json::object& event : read->events) {
                    changes.emplace_back(std::move(event));
                }
                return json::object{
                    {"changes", std::move(changes)}, {"offset", read->latestOffset}, {"hostRunning", true}};
            }
            if (last < read->latestOffset) {
                return json::object{
                    {"noChange", true}, {"offset", read->latestOffset}, {"hostRunning", true}};
            }
        }
        clock_.sleepFor(kWaitInterval);
        // The application may have quit while we slept; a reader waiting on a
        // dead feed should learn it now, not after the whole wait.
        if (!isHostAppRunning()) {
            return notRunningReply();
        }
    }
    return json::object{{"noChange", true}, {"hostRunning", true}};
}

json::object SafariWebExtensionHandler::create(const json::object& message) {
    return queueWriteRequest("create", message, kWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::remove(const json::object& message) {
    return queueWriteRequest("remove", message, kWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::update(const json::object& message) {
    return queueWriteRequest("update", message, kWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::move(const json::object& message) {
    return queueWriteRequest("move", message, kWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::removeTree(const json::object& message) {
    return queueWriteRequest("removeTree", message, kLongWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::createBatch(const json::object& message) {
    return queueWriteRequest("createBatch", message, kLongWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::moveBatch(const json::object& message) {
    return queueWriteRequest("moveBatch", message, kLongWriteResultWaitSeconds);
}

json::object SafariWebExtensionHandler::removeBatch(const json::object& message) {
    return queueWriteRequest("removeBatch", message, kLongWriteResultWaitSeconds);
}

// The lock is not probed first: a request queued while the application is
// away stays for its next start, and the reply after the wait says it is away.
json::object SafariWebExtensionHandler::queueWriteRequest(std::string_view action,
                                                          const json::object& message, double waitSeconds) {
    auto drawNumber = [this] { return requestNumberSource_ ? requestNumberSource_() : drawRequestNumber(); };
    const std::int64_t milliseconds = clock_.nowMilliseconds();
    std::string id = requestId(milliseconds, drawNumber());

    json::object params = message;
    params.erase("action");
    json::object request{{"id", id},
                         {"action", action},
                         {"params", std::move(params)},
                         {"status", "pending"},
                         {"createdAt", clock_.nowMilliseconds()}};

    // Two requests of one millisecond may draw the same number; the queue
    // draws again until the id is its own, so no request gets another's result.
    auto queued = appGroup_.enqueueWriteRequest(std::move(request),
                                                [&] { return requestId(milliseconds, drawNumber()); });
    if (!queued) {
        logger_.error("Failed to queue write request");
        return errorReply("failed_to_queue");
    }
    post(kWriteRequestNotification);

    auto result = appGroup_.waitForWriteResult(*queued, waitSeconds, clock_);
    if (!result) {
        return errorReply("host_app_not_running");
    }
    if (jsonString(*result, "status").value_or("unknown") == "completed") {
        if (const json::object* value = jsonObject(*result, "result")) {
            return *value;
        }
        return json::object{{"success", true}};
    }
    return errorReply(jsonString(*result, "error").value_or("unknown_error"));
}

}  // namespace quorvane
