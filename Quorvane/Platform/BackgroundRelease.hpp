#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvane {

// Hands a task to the process's release thread, which runs one at a time in
// the order given. For releaseInBackground; not for work whose result counts.
void runOnReleaseThread(std::function<void()> task);

// Hands the free pages of the allocator back to the system once the release
// thread has nothing left to do and nothing more was asked for a moment. For
// the end of work that allocated and freed much (a pass over a large file):
// otherwise what it freed stays resident for as long as the process runs.
void returnFreedMemorySoon();

// Waits for everything handed to the release thread, then hands the free
// pages back at once; a return asked for earlier no longer runs. For
// measurements, which must start from the state the application idles in
// rather than have a return land in the middle of them.
void returnFreedMemoryNow();

// Destroys `value` on the release thread, so that freeing a large tree (a
// parsed bookmarks file, the tree it replaced) does not hold up the caller.
// Nothing may refer into the value afterwards.
template <typename T>
void releaseInBackground(T&& value) {
    static_assert(!std::is_lvalue_reference_v<T>, "releaseInBackground takes the value itself");
    auto box = std::make_shared<std::remove_cvref_t<T>>(std::move(value));
    // Reset inside the task, so the value dies on the release thread however
    // the queue keeps its tasks.
    runOnReleaseThread([box = std::move(box)]() mutable { box.reset(); });
    returnFreedMemorySoon();
}

}  // namespace quorvane
