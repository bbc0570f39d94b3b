/*
 * Keeps the test-host flag in one process-wide atomic, with relaxed ordering, so it orders no
 * other memory.
 */
#include "Platform/TestHost.hpp"

#include <atomic>

namespace quorvane {

namespace {
std::atomic<bool> gTestHostActive{false};
}

void TestHost::setActive(bool active) {
    gTestHostActive.store(active, std::memory_order_relaxed);
}

bool TestHost::isActive() {
    return gTestHostActive.load(std::memory_order_relaxed);
}

}  // namespace quorvane
