/*
 * Starts the opener program on a URL without going through a shell. The URL becomes one argv
 * element next to the program name, posix_spawnp looks the program up on PATH, and a detached
 * thread waits for the child so it does not stay behind as a zombie.
 */
#include "App/URLOpening.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "Platform/Log.hpp"

extern char** environ;

namespace quorvane {

DesktopURLOpener::DesktopURLOpener(std::string program) : program_(std::move(program)) {}

std::vector<std::string> DesktopURLOpener::commandFor(const std::string& url) const {
    return {program_, url};
}

void DesktopURLOpener::open(const std::string& url) {
    // A leading "-" would be read as an option by the opener.
    if (url.empty() || url.front() == '-') {
        Logger("AppDelegate").error("Refusing to open a URL that is empty or starts with '-'");
        return;
    }
    std::vector<std::string> command = commandFor(url);
    // These pointers point into the strings held by `command`, so `command` must outlive the spawn
    // call; the trailing nullptr ends the list, as posix_spawnp requires.
    std::vector<char*> argv;
    for (auto& part : command) {
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        Logger("AppDelegate").error("Could not start {} to open a URL", program_);
        return;
    }
    // Reap the opener without holding up the caller.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace quorvane
