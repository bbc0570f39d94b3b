/*
 * Holds one process-wide test hook that named failure points consult through check.
 */
#include "Platform/FaultInjection.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvane {

namespace {
std::atomic<bool> gHookInstalled{false};
std::mutex gHookMutex;
std::shared_ptr<FaultInjection::Hook> gHook;
}  // namespace

void FaultInjection::setHook(Hook hook) {
    std::lock_guard lock(gHookMutex);
    gHook = std::make_shared<Hook>(std::move(hook));
    gHookInstalled.store(true, std::memory_order_release);
}

void FaultInjection::clearHook() {
    std::lock_guard lock(gHookMutex);
    gHook.reset();
    gHookInstalled.store(false, std::memory_order_release);
}

int FaultInjection::check(std::string_view point) {
    // Fast path: when no hook is installed, no lock is taken.
    if (!gHookInstalled.load(std::memory_order_acquire)) {
        return 0;
    }
    // The hook is copied under the lock and called after releasing it. A concurrent clearHook
    // therefore cannot destroy it mid-call, and the hook may itself set or clear hooks.
    std::shared_ptr<Hook> hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = gHook;
    }
    return hook && *hook ? (*hook)(point) : 0;
}

}  // namespace quorvane
