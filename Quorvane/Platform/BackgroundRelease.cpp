#include "Platform/BackgroundRelease.hpp"

#include "Platform/SerialQueue.hpp"
#include <cstdlib>

namespace quorvane {

void runOnReleaseThread(std::function<void()> task) {
    // Lives as long as the process: values may still be handed over at exit.
    if (getenv("NOBG")) { task(); return; }
    static SerialQueue* queue = new SerialQueue("app.quorvane.release");
    queue->async(std::move(task));
}

}  // namespace quorvane
