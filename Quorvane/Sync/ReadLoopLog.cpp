/*
 * Throttles what the read loop logs about a bookmarks file it cannot read. Each method runs under
 * one mutex, so passes on different threads share one last line, one last logging time and one
 * found state.
 */
#include "Sync/ReadLoopLog.hpp"

namespace quorvane {

void ReadLoopLog::failed(const std::string& line) {
    std::lock_guard lock(mutex_);
    const Clock::MonotonicTime now = clock_.monotonicNow();
    if (lastLine_ == line && now - lastLoggedAt_ < kRepeatInterval) {
        return;
    }
    logger_.error("{}", line);
    lastLine_ = line;
    lastLoggedAt_ = now;
}

void ReadLoopLog::succeeded() {
    std::lock_guard lock(mutex_);
    lastLine_.reset();
}

void ReadLoopLog::fileFound(bool found, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // The first pass that finds a file only records that fact.
    if (found_ == found) {
        return;
    }
    // A mistyped path shows at once; a file that is simply there says nothing.
    if (!found) {
        logger_.info("Read loop: no bookmarks file at \"{}\"", path.string());
    } else if (found_.has_value()) {
        logger_.info("Read loop: a bookmarks file is at \"{}\" now", path.string());
    }
    found_ = found;
}

}  // namespace quorvane
