/*
 * Keeps process-wide counts of container reads and bytes read behind one mutex, so record bumps
 * both together and snapshot copies a consistent pair.
 */
#include "Storage/AppGroupReadStats.hpp"

#include <mutex>

namespace quorvane {

namespace {
struct Counters {
    std::mutex mutex;
    AppGroupReadStats::Snapshot values;
};
Counters& counters() {
    // Never freed, so the counters are never destroyed at exit.
    static Counters* instance = new Counters();
    return *instance;
}
}  // namespace

void AppGroupReadStats::record(std::int64_t bytes) {
    auto& c = counters();
    std::lock_guard lock(c.mutex);
    c.values.readCount += 1;
    c.values.bytesRead += bytes;
}

AppGroupReadStats::Snapshot AppGroupReadStats::snapshot() {
    auto& c = counters();
    std::lock_guard lock(c.mutex);
    return c.values;
}

}  // namespace quorvane
