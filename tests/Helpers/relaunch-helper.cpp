// Two roles in one program, for the relaunch test.
//
// relaunch-helper TARGET STAMP: asks for TARGET to be started once this
// process has ended, keeps running for 300 ms, and writes the time of its
// last moment alive to STAMP (nanoseconds since 1970) just before it exits.
//
// Started with no argument (as the relauncher starts a target): writes
// "<its own path>.record" with its argv, its start time and its open
// descriptors, one per line.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Relauncher.hpp"

namespace {

long long nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int recordAsTarget(char** argv) {
    const long long started = nowNanoseconds();
    std::string descriptors;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && std::atoi(name.c_str()) != ::dirfd(directory)) {
                descriptors += name + " ";
            }
        }
        ::closedir(directory);
    }
    std::ofstream record(std::string(argv[0]) + ".record");
    record << "argc=1\n"
           << "argv0=" << argv[0] << "\n"
           << "started=" << started << "\n"
           << "fds=" << descriptors << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return recordAsTarget(argv);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: relaunch-helper TARGET STAMP\n");
        return 2;
    }
    if (!quorvane::relaunchAfterExit(argv[1], ::getpid())) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(argv[2]) << nowNanoseconds() << "\n";
    return 0;
}
