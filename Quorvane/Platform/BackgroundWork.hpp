#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace quorvane {

// Runs `work` on a thread of its own while the caller goes on; when no thread
// can be started, it runs when its result is asked for. The future waits for
// the work when it is dropped, so the work may refer to locals of the caller
// declared before the future.
template <typename Work>
auto startInBackground(Work work) -> std::future<std::invoke_result_t<Work&>> {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

}  // namespace quorvane
