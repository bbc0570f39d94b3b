/*
 * Routes Logger records through LogRouting::dispatch to the installed sink, or to a standard-error
 * sink when none is installed. printLine writes plain lines to stdout and first passes each one to
 * an optional observer. LogCapture installs itself as both the sink and the print observer, and
 * its destructor clears both. Every message and printed line is squeezed onto one line before it
 * leaves.
 */
#include "Platform/Log.hpp"

#include <unistd.h>

#include <cstdio>

namespace quorvane {

namespace {

// One record is one line: a line break or other control character that came
// in with outside data (a bookmark title, a key) is written as an escape, so it
// can never start a forged line of its own.
std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (unsigned char c : text) {
        // Printable ASCII and every byte at or above 0x80 pass through unchanged, so multi-byte
        // UTF-8 stays intact; only control bytes and DEL get escaped. For example, byte 0x01
        // becomes the four characters \x01.
        if (c >= 0x20 && c != 0x7f) {
            line.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else {
            line += fmt::format("\\x{:02x}", c);
        }
    }
    return line;
}

class StandardErrorSink final : public LogSink {
  public:
    void write(const LogRecord& record) override {
        // The line is built before the lock is taken, so the lock covers only the write; the flush
        // makes each line appear at once.
        std::string line = fmt::format("[{}:{}] {}: {}\n", record.subsystem, record.category,
                                       logLevelName(record.level), oneLine(record.message));
        // Writers on different threads cannot interleave the bytes of their lines.
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
};

struct Routing {
    // Guards sink and printObserver; printMutex separately serializes the writes to stdout.
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
    LogRouting::LineObserver printObserver;
    std::mutex printMutex;
};

Routing& routing() {
    static Routing* instance = new Routing();  // lives past static destruction for late log lines
    return *instance;
}

// Never destroyed, like the routing: a line logged while the process exits
// must not meet a sink that is already gone.
LogSink& defaultSink() {
    static LogSink* const sink = new StandardErrorSink();
    return *sink;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Notice:
            return "notice";
        case LogLevel::Error:
            return "error";
        case LogLevel::Fault:
            return "fault";
    }
    // Reached only for a value outside the named enumerators, since the switch returns for each of
    // them.
    return "unknown";
}

Logger::Logger(std::string category, std::string subsystem)
    : category_(std::move(category)), subsystem_(std::move(subsystem)) {}

void Logger::log(LogLevel level, std::string message) const {
    LogRouting::dispatch(LogRecord{level, subsystem_, category_, std::move(message)});
}

void LogRouting::setSink(std::shared_ptr<LogSink> sink) {
    auto& r = routing();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
}

void LogRouting::dispatch(const LogRecord& record) {
    auto& r = routing();
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(r.mutex);
        // The sink is copied under the lock and written to outside it, so a concurrent setSink
        // cannot destroy it mid-write and a slow sink does not block setSink.
        sink = r.sink;
    }
    if (sink) {
        sink->write(record);
    } else {
        // An empty sink, the state at start and after setSink(nullptr), means the standard-error
        // default.
        defaultSink().write(record);
    }
}

void LogRouting::setPrintObserver(LineObserver observer) {
    auto& r = routing();
    std::lock_guard lock(r.mutex);
    r.printObserver = std::move(observer);
}

void printLine(std::string_view line) {
    auto& r = routing();
    LogRouting::LineObserver observer;
    {
        std::lock_guard lock(r.mutex);
        observer = r.printObserver;
    }
    // The observer gets the escaped text without its line break; the break is added only for
    // stdout.
    std::string text = oneLine(line);
    if (observer) {
        // Called outside both mutexes and before the line reaches stdout.
        observer(text);
    }
    std::lock_guard lock(r.printMutex);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One mutex covers both records and lines, so count and clear see the two lists consistently.
struct LogCapture::State : LogSink {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    std::vector<std::string> lines;
    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    // This replaces whatever sink was installed, and the destructor sets none, which returns
    // logging to standard error rather than to any earlier sink.
    LogRouting::setSink(state_);
    // Captured weakly, so the observer left in the routing does not keep the State alive; a copy
    // that printLine took just before the capture ended finds nothing and does nothing.
    std::weak_ptr<State> weak = state_;
    LogRouting::setPrintObserver([weak](std::string_view line) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(line);
        }
    });
}

LogCapture::~LogCapture() {
    LogRouting::setSink(nullptr);
    LogRouting::setPrintObserver(nullptr);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> result;
    for (const auto& r : state_->records) {
        result.push_back(r.message);
    }
    return result;
}

std::vector<std::string> LogCapture::printedLines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& r : state_->records) {
        // Counts matching entries, not occurrences: a message holding the fragment twice adds 1.
        n += r.message.find(fragment) != std::string::npos;
    }
    for (const auto& l : state_->lines) {
        n += l.find(fragment) != std::string::npos;
    }
    return n;
}

bool LogCapture::contains(std::string_view fragment) const {
    return count(fragment) > 0;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
    state_->lines.clear();
}

}  // namespace quorvane
