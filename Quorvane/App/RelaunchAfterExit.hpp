#pragma once

#include <filesystem>
#include <string>

namespace quorvane {

// Starts `executable` again once this process has ended, so the new instance
// finds host.lock free. A forked helper waits on this process's pidfd, holding
// no descriptor but that one (an inherited copy of host.lock would keep the
// lock), then execs the executable with no arguments and no shell. False, with
// `error`, when the helper cannot be started.
bool relaunchAfterExit(const std::filesystem::path& executable, std::string& error);

}  // namespace quorvane
