#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

// What the read loop says about a bookmarks file it cannot read. A pass runs
// twice a second, so an error that lasts would fill the log with one line
// twice a second: each error is logged when it begins or changes, then at
// most once a minute while it lasts. A missing file is told once when it is
// found missing and once when a file is there again.
class ReadLoopLog {
  public:
    static constexpr std::chrono::seconds kRepeatInterval{60};

    ReadLoopLog(const Logger& logger, const Clock& clock) : logger_(logger), clock_(clock) {}

    // A pass that failed, with its whole error line.
    void failed(const std::string& line);
    // A pass that ended well: the next error is a new one.
    void succeeded();
    // Whether the pass found anything at `path`.
    void fileFound(bool found, const std::filesystem::path& path);

  private:
    const Logger& logger_;
    const Clock& clock_;
    std::mutex mutex_;
    // The error line last logged, while the error lasts.
    std::optional<std::string> lastLine_;
    Clock::MonotonicTime lastLoggedAt_{};
    // Unknown until the first pass.
    std::optional<bool> found_;
};

}  // namespace quorvane
