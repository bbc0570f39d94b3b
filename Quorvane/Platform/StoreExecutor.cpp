/*
 * Builds the time-out error's text and count from whole seconds, and allocates the process-wide
 * executor on the first call to shared() without ever deleting it.
 */
#include "Platform/StoreExecutor.hpp"

#include <cmath>

namespace quorvane {

namespace {
std::int64_t wholeSeconds(double seconds) {
    // For example, 2.9 gives 2, while -1, NaN or infinity give 0.
    if (!std::isfinite(seconds) || seconds < 0) {
        return 0;
    }
    return static_cast<std::int64_t>(seconds);
}
}  // namespace

OperationTimeoutError::OperationTimeoutError(double seconds)
    : std::runtime_error("Operation timed out after " + std::to_string(wholeSeconds(seconds)) + "s"),
      seconds_(wholeSeconds(seconds)) {}

StoreExecutor::StoreExecutor(std::string label) : queue_(std::move(label)) {}

StoreExecutor& StoreExecutor::shared() {
    static StoreExecutor* executor = new StoreExecutor("app.quorvane.store");
    return *executor;
}

}  // namespace quorvane
