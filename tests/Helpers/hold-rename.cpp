// Preloaded into a real executable that a test starts: holds one rename onto
// a chosen path, so that the test can act (ask the process to quit, say)
// while the work that renames is in the middle of its course.
//
// QUORVANE_TEST_HOLD_RENAME_TO names the target path and
// QUORVANE_TEST_HOLD_DIR a directory of the test's. While the file "armed"
// is in that directory, the next rename onto the target takes it away,
// creates "held" and waits until "release" appears; then the rename goes on.
// A rename still held when the process exits is let go at the very end of
// the exit, after every static object is gone, and given a moment to run on:
// whatever the held thread does then is what it would do under a process that
// quit without waiting for it.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Rename = int (*)(const char*, const char*);

// Trivially destroyed: they are read until the process has gone.
std::atomic<bool> gExiting{false};
std::atomic<int> gHolding{0};

void pause(long milliseconds) {
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    ::nanosleep(&delay, nullptr);
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

void holdIfArmed(const char* to) {
    const char* target = std::getenv("QUORVANE_TEST_HOLD_RENAME_TO");
    const char* directory = std::getenv("QUORVANE_TEST_HOLD_DIR");
    if (target == nullptr || directory == nullptr || to == nullptr || std::strcmp(to, target) != 0) {
        return;
    }
    const std::string base(directory);
    // Taking the file away is what makes the hold one of its kind.
    if (::unlink((base + "/armed").c_str()) != 0) {
        return;
    }
    gHolding.fetch_add(1);
    const int held = ::open((base + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (held >= 0) {
        ::close(held);
    }
    while (!exists(base + "/release") && !gExiting.load()) {
        pause(2);
    }
    gHolding.fetch_sub(1);
}

__attribute__((destructor)) void letGoAtExit() {
    gExiting.store(true);
    if (gHolding.load() == 0) {
        return;
    }
    // The held thread's rename returns now; its work goes on for this long
    // while the process is as good as gone.
    pause(1000);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    holdIfArmed(to);
    return next != nullptr ? next(from, to) : -1;
}
