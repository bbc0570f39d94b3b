#include "Platform/BackgroundRelease.hpp"

#include "Platform/SerialQueue.hpp"

namespace quorvane {

void runOnReleaseThread(std::function<void()> task) {
    // Lives as long as the process: values may still be handed over at exit.
    static SerialQueue* queue = new SerialQueue("app.quorvane.release");
    queue->async(std::move(task));
}

}  // namespace quorvane
