#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

inline constexpr const char* kLogSubsystem = "app.quorvane.Quorvane";

enum class LogLevel { Debug, Info, Notice, Error, Fault };

std::string_view logLevelName(LogLevel level);

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Where log records go. The default sink writes to standard error.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// A value that is logged only as "<private>": stored values, tokens, titles
// and URLs never reach the log in the clear.
template <typename T>
struct Private {
    const T& value;
};
template <typename T>
Private<T> privateValue(const T& value) {
    return Private<T>{value};
}

class Logger {
  public:
    explicit Logger(std::string category, std::string subsystem = kLogSubsystem);

    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string message) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::Notice, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::Fault, fmt::format(format, std::forward<Args>(args)...));
    }

  private:
    std::string category_;
    std::string subsystem_;
};

// Process-wide routing of log records and of the lines that components print
// to standard output (for example "[AppGroupManager] Write failed: ...").
class LogRouting {
  public:
    // Replaces the sink; nullptr restores the standard-error sink.
    static void setSink(std::shared_ptr<LogSink> sink);
    static void dispatch(const LogRecord& record);

    using LineObserver = std::function<void(std::string_view line)>;
    // Observes every printed line (tests); nullptr removes the observer.
    static void setPrintObserver(LineObserver observer);
};

// Prints one line to standard output, whole, under one lock.
void printLine(std::string_view line);

// Collects log records and printed lines while it is installed (tests).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    std::vector<std::string> printedLines() const;
    bool contains(std::string_view fragment) const;
    std::size_t count(std::string_view fragment) const;
    void clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvane

template <typename T>
struct fmt::formatter<quorvane::Private<T>> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const quorvane::Private<T>&, Context& context) const {
        return fmt::formatter<std::string_view>::format("<private>", context);
    }
};
