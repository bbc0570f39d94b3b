#pragma once

#include <memory>
#include <string>

#include "Platform/Json.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Stores values in the container's files off the calling thread, each write
// atomic with its fsync. The value is taken whole at the call; the writes of
// one file land in the order of the calls, and a value not yet written when a
// newer one for the same file comes is dropped for it, so the last value
// always ends on disk. A write that fails is logged and loses nothing else.
// Destroying the writer first writes whatever is still pending.
class BackgroundStorageWriter {
  public:
    // `queue` runs the writes one at a time (a serial queue); `appGroup` must
    // outlive the writer.
    BackgroundStorageWriter(const AppGroupManager& appGroup, MainQueue& queue, std::string logCategory);
    ~BackgroundStorageWriter();
    BackgroundStorageWriter(const BackgroundStorageWriter&) = delete;
    BackgroundStorageWriter& operator=(const BackgroundStorageWriter&) = delete;

    // Queues `value` as the new content of the container's file `name`.
    void write(std::string name, json::value value);
    // Writes what is pending now, on the calling thread, after any write in
    // progress on the queue.
    void flush();

  private:
    struct State;
    std::shared_ptr<State> state_;
    MainQueue& queue_;
};

}  // namespace quorvane
