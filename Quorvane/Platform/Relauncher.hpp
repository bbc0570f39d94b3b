#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace quorvane {

// Starts `executable` again once process `waitFor` has ended: the way a copy
// that moved or updated itself comes back after it quits.
//
// A detached helper (its own session, reparented to init) waits for the
// process to end - on a pidfd opened before the fork, or by probing it with
// kill(pid, 0) every `pollInterval` where pidfds are missing - and then
// execv's the executable with argv [its path], standard input /dev/null and
// no descriptors beyond 0-2. The path is one argument and never passes a
// shell, so no character in it can become a command. Between fork and exec
// the helper calls only async-signal-safe functions: the caller may have
// threads.
//
// Returns false when the helper could not be started; the caller then
// carries on (the user reopens the application by hand).
bool relaunchAfterExit(const std::filesystem::path& executable, pid_t waitFor,
                       std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

}  // namespace quorvane
