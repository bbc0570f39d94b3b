#pragma once

#include <exception>
#include <future>
#include <system_error>
#include <thread>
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

// Runs `work`, which returns a pair of its result and something to tear down
// (a large tree, say), on a thread that hands the result over first and then
// tears the rest down, so that nobody waits for the teardown. The caller must
// not let anything the work refers to go before the result is ready: keep a
// ResultAwaited for the future. When no thread can be started, it runs here.
template <typename Work>
auto startDetached(Work work) -> std::future<typename std::invoke_result_t<Work&>::first_type> {
    using Result = typename std::invoke_result_t<Work&>::first_type;
    auto run = [](Work& work, std::promise<Result>& promise) {
        try {
            auto done = work();
            promise.set_value(std::move(done.first));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    };
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    try {
        std::thread([run, work, promise = std::move(promise)]() mutable { run(work, promise); }).detach();
    } catch (const std::system_error&) {
        std::promise<Result> here;
        future = here.get_future();
        run(work, here);
    }
    return future;
}

// Waits, when it goes, for a result of startDetached() that was not taken.
template <typename T>
class ResultAwaited {
  public:
    explicit ResultAwaited(const std::future<T>& future) : future_(future) {}
    ~ResultAwaited() {
        if (future_.valid()) {
            future_.wait();
        }
    }
    ResultAwaited(const ResultAwaited&) = delete;
    ResultAwaited& operator=(const ResultAwaited&) = delete;

  private:
    const std::future<T>& future_;
};

}  // namespace quorvane
