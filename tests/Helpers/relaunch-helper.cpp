// Starts the relauncher for TARGET, then keeps running for 300 ms, writing the
// time of its last moment alive to STAMP (nanoseconds since 1970) just before
// it exits: the relaunched target must start after that.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "Platform/Relauncher.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: relaunch-helper TARGET STAMP\n");
        return 2;
    }
    if (!quorvane::relaunchAfterExit(argv[1], ::getpid())) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream(argv[2]) << now << "\n";
    return 0;
}
