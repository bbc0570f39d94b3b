#include "Popover/BackgroundStorageWriter.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Log.hpp"

namespace quorvane {

// Shared with the queued tasks, which may run after the writer is gone; by
// then nothing is pending and they touch nothing else.
struct BackgroundStorageWriter::State {
    State(const AppGroupManager& appGroup, std::string logCategory)
        : appGroup(appGroup), logger(std::move(logCategory)) {}

    using Pending = std::vector<std::pair<std::string, json::value>>;

    const AppGroupManager& appGroup;
    Logger logger;
    // Held for a whole batch, taken and written, so that batches land in the
    // order they were taken, whichever thread writes them.
    std::mutex writing;
    std::mutex mutex;
    Pending pending;  // guarded by `mutex`, in the order of the calls
    bool drainQueued = false;

    void flush() {
        const std::lock_guard writeLock(writing);
        Pending batch;
        {
            const std::lock_guard lock(mutex);
            batch.swap(pending);
        }
        for (auto& [name, value] : batch) {
            store(name, value);
        }
    }

    void store(const std::string& name, const json::value& value) {
        try {
            if (!appGroup.setStorageValue(name, value).written && appGroup.containerURL()) {
                logger.error("Could not save {}", name);
            }
        } catch (const std::exception& error) {
            logger.error("Could not save {}: {}", name, error.what());
        }
    }
};

BackgroundStorageWriter::BackgroundStorageWriter(const AppGroupManager& appGroup, MainQueue& queue,
                                                 std::string logCategory)
    : state_(std::make_shared<State>(appGroup, std::move(logCategory))), queue_(queue) {}

BackgroundStorageWriter::~BackgroundStorageWriter() {
    flush();
}

void BackgroundStorageWriter::write(std::string name, json::value value) {
    {
        const std::lock_guard lock(state_->mutex);
        auto& pending = state_->pending;
        // A value still waiting for the same file is outdated; the new one
        // takes its turn behind whatever else waits.
        std::erase_if(pending, [&name](const auto& entry) { return entry.first == name; });
        pending.emplace_back(std::move(name), std::move(value));
        if (state_->drainQueued) {
            return;
        }
        state_->drainQueued = true;
    }
    queue_.post([state = state_] {
        {
            const std::lock_guard lock(state->mutex);
            state->drainQueued = false;
        }
        state->flush();
    });
}

void BackgroundStorageWriter::flush() {
    state_->flush();
}

}  // namespace quorvane
