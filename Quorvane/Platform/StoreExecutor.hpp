#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/SerialQueue.hpp"

namespace quorvane {

// Raised when work handed to another thread did not finish in time. Its text
// is "Operation timed out after " + whole seconds + "s".
class OperationTimeoutError : public std::runtime_error {
  public:
    explicit OperationTimeoutError(double seconds);
    std::int64_t seconds() const { return seconds_; }

  private:
    std::int64_t seconds_;
};

// The one executor on which every operation on Safari's bookmarks file runs,
// so no two of them ever overlap, while the user interface stays free.
class StoreExecutor {
  public:
    explicit StoreExecutor(std::string label = "app.quorvane.store");
    static StoreExecutor& shared();

    bool isCurrent() const { return queue_.isCurrent(); }
    void async(SerialQueue::Task task) { queue_.async(std::move(task)); }

    // Runs `op` on the executor and waits at most `seconds` for it. The result
    // or the exception of `op` comes back to the caller; a time-out throws
    // OperationTimeoutError while `op` still runs to its end on the executor.
    // Calling it from the executor's own thread is a programming error.
    template <typename F>
    auto runWithTimeout(double seconds, F op) -> std::invoke_result_t<F> {
        return runWithTimeout(seconds, std::move(op), [](const auto&...) {});
    }

    // As above; `commit` then gets the value of a successful `op` on the
    // executor, in the same task, and only while the caller still waits for
    // it: the caller sees the value exactly when `commit` ran, and nothing that
    // runs on the executor afterwards can come between `op` and `commit`.
    template <typename F, typename C>
    auto runWithTimeout(double seconds, F op, C commit) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) {
            throw std::logic_error("runWithTimeout called on the store executor itself");
        }
        struct State {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            // Set when the caller stopped waiting; the value is then dropped.
            bool abandoned = false;
            std::exception_ptr error;
            std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        };
        auto state = std::make_shared<State>();
        queue_.async([state, op = std::move(op), commit = std::move(commit)]() mutable {
            std::exception_ptr error;
            std::unique_lock lock(state->mutex, std::defer_lock);
            try {
                if constexpr (std::is_void_v<R>) {
                    op();
                    lock.lock();
                    if (!state->abandoned) {
                        commit();
                    }
                } else {
                    auto result = op();
                    lock.lock();
                    if (!state->abandoned) {
                        commit(std::as_const(result));
                    }
                    state->value.emplace(std::move(result));
                }
            } catch (...) {
                error = std::current_exception();
            }
            if (!lock.owns_lock()) {
                lock.lock();
            }
            // The caller takes the exception under the lock and is then its
            // only owner: it is freed where it was last read, not through the
            // shared count inside the C++ library, whose atomics
            // ThreadSanitizer cannot see.
            state->error = std::move(error);
            state->finished = true;
            lock.unlock();
            state->done.notify_all();
        });
        std::unique_lock lock(state->mutex);
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        if (!state->done.wait_for(lock, limit, [&] { return state->finished; })) {
            state->abandoned = true;
            throw OperationTimeoutError(seconds);
        }
        if (state->error) {
            std::rethrow_exception(std::exchange(state->error, nullptr));
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*state->value);
        }
    }

  private:
    SerialQueue queue_;
};

}  // namespace quorvane
