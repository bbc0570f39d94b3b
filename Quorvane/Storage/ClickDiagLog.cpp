/*
 * Writes the opt-in trace of storage operations as one-line entries in a shared log file. Whether
 * the trace is on, and where it goes, is decided once per process by detect, unless a test
 * override replaces that decision. The log template asks activeLogURL for a path and builds the
 * message only when one comes back. writeLine then formats the line, drops it if it is not valid
 * UTF-8, and appends it, starting the file over once it has grown past the size limit. Each
 * ClickDiagOperation supplies the id and elapsed time that tie one operation's lines together, and
 * escape keeps every value on one line.
 */
#include "Storage/ClickDiagLog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <random>

#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "Platform/TestHost.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

namespace {

// The flag is read without the lock on the fast path. Its release store in
// setConfigurationForTesting pairs with the acquire loads, and the mutex guards gOverride itself.
std::atomic<bool> gOverridden{false};
std::mutex gOverrideMutex;
ClickDiagLog::Configuration gOverride;

const ClickDiagLog::Configuration& processConfiguration() {
    // A function-local static: detect runs once, on first use, and its result holds for the rest
    // of the process.
    static const ClickDiagLog::Configuration configuration =
        ClickDiagLog::detect(TestHost::isActive(), groupContainerPath());
    return configuration;
}

ClickDiagLog::Configuration currentConfiguration() {
    if (gOverridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(gOverrideMutex);
        return gOverride;
    }
    return processConfiguration();
}

std::string timestampNow() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Time is in UTC at whole seconds; the formatted text of 20 characters fits the 32-byte
    // buffer.
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}


// Appending keeps each line whole next to the other process's lines, and a
// file that was recreated meanwhile by someone else only gains a line.
void writeNewFile(const std::filesystem::path& url, std::string_view line) {
    appendToFile(url, line, true);
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

std::string modifyPrefix(const ClickDiagOperation& op) {
    return "modifyStorageValue id=" + op.id();
}

std::string elapsed(const ClickDiagOperation& op) {
    return std::to_string(op.elapsedMilliseconds()) + "ms";
}

}  // namespace

// Draws a random id, then delegates.
ClickDiagOperation::ClickDiagOperation(const Clock& clock) : ClickDiagOperation(randomId(), clock) {}

ClickDiagOperation::ClickDiagOperation(std::string id, const Clock& clock)
    : id_(std::move(id)), clock_(&clock), start_(clock.monotonicNow()) {}

std::int64_t ClickDiagOperation::elapsedMilliseconds() const {
    // duration_cast truncates, so 1999 microseconds reads as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonicNow() - start_).count();
}

std::string ClickDiagOperation::formatId(std::uint32_t number) {
    char buffer[16];
    // Only the low 24 bits are kept. For example, 0x1000ab12 gives "ab12"; at most six hex digits
    // plus the terminator fit the 16-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%x", number & 0xFFFFFFu);
    return buffer;
}

std::string ClickDiagOperation::randomId() {
    // Each thread has its own generator, seeded once from random_device, so no generator state is
    // shared between threads.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> distribution(0, 0xFFFFFF);
    return formatId(distribution(generator));
}

ClickDiagLog::Configuration ClickDiagLog::detect(bool testHost,
                                                 const std::optional<std::filesystem::path>& container) {
    Configuration configuration;
    // Without a container the log is off and has no path.
    if (!container) {
        return configuration;
    }
    // The path is set even for a test host, so logURL reports it while enabled stays false.
    configuration.logURL = *container / std::string(kFileName);
    if (testHost) {
        return configuration;
    }
    // Any item counts as the marker, a directory as well as a file.
    struct stat info {};
    // The marker counts as present whenever stat succeeds on its path.
    configuration.enabled = ::stat((*container / std::string(kMarkerName)).c_str(), &info) == 0;
    return configuration;
}

bool ClickDiagLog::isEnabled() {
    return currentConfiguration().enabled;
}

std::optional<std::filesystem::path> ClickDiagLog::logURL() {
    return currentConfiguration().logURL;
}

// Passing nothing clears the flag, after which the process's own detected configuration applies
// again.
void ClickDiagLog::setConfigurationForTesting(std::optional<Configuration> configuration) {
    std::lock_guard lock(gOverrideMutex);
    gOverride = configuration.value_or(Configuration{});
    gOverridden.store(configuration.has_value(), std::memory_order_release);
}

std::optional<std::filesystem::path> ClickDiagLog::activeLogURL() {
    // Without an override, the cached decision is used with no lock. A disabled log gives nothing,
    // so log never builds its message.
    if (!gOverridden.load(std::memory_order_acquire)) {
        const auto& configuration = processConfiguration();
        if (!configuration.enabled) {
            return std::nullopt;
        }
        return configuration.logURL;
    }
    auto configuration = currentConfiguration();
    if (!configuration.enabled) {
        return std::nullopt;
    }
    return configuration.logURL;
}

std::string ClickDiagLog::formatLine(std::string_view timestamp, std::string_view processName, long processId,
                                     std::string_view message) {
    std::string line;
    // The 40 spare bytes cover the brackets, colon, spaces, tag, line feed and the digits of the
    // pid.
    line.reserve(timestamp.size() + processName.size() + message.size() + 40);
    line += timestamp;
    line += " [";
    line += processName;
    line += ':';
    line += std::to_string(processId);
    line += "] ";
    line += kTag;
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

void ClickDiagLog::writeLine(const std::filesystem::path& url, std::string_view message) {
    const std::string line = formatLine(timestampNow(), program_invocation_short_name, getpid(), message);
    // A line that is not well-formed UTF-8 is dropped whole.
    if (!isWellFormedUtf8(line)) {
        return;
    }
    struct stat info {};
    // When the path cannot be examined, most often because it does not exist yet, the line starts
    // a new file.
    if (::lstat(url.c_str(), &info) != 0) {
        writeNewFile(url, line);
        return;
    }
    int fd = openForAppending(url, false);
    if (fd < 0) {
        return;
    }
    // The test comes before the line is added: a file of exactly the limit
    // still takes one more line, the next one resets it.
    struct stat current {};
    // On a reset the line goes to the newly created file, not to the old descriptor, which is only
    // closed afterwards.
    if (fstat(fd, &current) == 0 && static_cast<std::uint64_t>(current.st_size) > kSizeLimit) {
        ::unlink(url.c_str());
        writeNewFile(url, line);
        ::close(fd);
        return;
    }
    writeAll(fd, line);
    ::close(fd);
}

std::string ClickDiagLog::escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '\\':
                escaped += "\\\\";
                continue;
            case '\n':
                escaped += "\\n";
                continue;
            case '\r':
                escaped += "\\r";
                continue;
            case '\t':
                escaped += "\\t";
                continue;
            default:
                break;
        }
        // 0x100 lies outside the byte range and means "copy the byte as is".
        unsigned code = 0x100;
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The C1 controls (U+0080 to U+009F), NEL among them.
            code = static_cast<unsigned char>(text[++i]);
        }
        if (code == 0x100) {
            escaped += static_cast<char>(byte);
        } else {
            // code is below 0x100 here, so two hex digits always suffice.
            escaped += "\\u00";
            escaped += kHex[code >> 4];
            escaped += kHex[code & 0xF];
        }
    }
    return escaped;
}

// For example, {"a", "b\n"} gives a,b\n with the line feed escaped; an empty list gives an empty
// string.
std::string ClickDiagLog::joinKeys(const std::vector<std::string>& keys) {
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) {
            joined += ',';
        }
        joined += escape(keys[i]);
    }
    return joined;
}

void ClickDiagLog::modifyEnter(const ClickDiagOperation& op, std::string_view file) {
    // The lambdas capture by reference and run only inside log, while their arguments are still
    // alive.
    log([&] { return "modifyStorageValue enter id=" + op.id() + " filename=" + escape(file); });
}

void ClickDiagLog::modifySuffix(const ClickDiagOperation& op, std::string_view suffix) {
    log([&] { return modifyPrefix(op) + std::string(suffix); });
}

void ClickDiagLog::modifyWriteFailed(const ClickDiagOperation& op, std::string_view error) {
    log([&] { return modifyPrefix(op) + " WRITE_FAILED err=" + escape(error); });
}

void ClickDiagLog::modifyCoordinationError(const ClickDiagOperation& op, bool closureRan,
                                           std::string_view error) {
    log([&] {
        // dt is measured when the line is built, so it includes the whole coordinated access.
        return modifyPrefix(op) + " COORD_ERR closureRan=" + flag(closureRan) + " dt=" + elapsed(op) +
               " err=" + escape(error);
    });
}

void ClickDiagLog::modifyOK(const ClickDiagOperation& op) {
    log([&] { return modifyPrefix(op) + " OK dt=" + elapsed(op); });
}

void ClickDiagLog::modifyFailed(const ClickDiagOperation& op, bool writeFailed, bool encodeFailed) {
    log([&] {
        return modifyPrefix(op) + " FAIL writeFailed=" + flag(writeFailed) +
               " encodeFailed=" + flag(encodeFailed) + " dt=" + elapsed(op);
    });
}

void ClickDiagLog::modifyNoClosureRun(const ClickDiagOperation& op) {
    log([&] { return modifyPrefix(op) + " NO_CLOSURE_RUN dt=" + elapsed(op); });
}

void ClickDiagLog::toggleStarredEnter(const ClickDiagOperation& op, std::string_view folderId) {
    log([&] {
        return "AppGroupDataStore.toggleFolderStarred ENTER id=" + op.id() + " folderId=" + escape(folderId);
    });
}

// This line carries no operation id, so it cannot be tied to a modify trace.
void ClickDiagLog::storageRemove(const std::vector<std::string>& keys) {
    log([&] { return "storageRemove keys=[" + joinKeys(keys) + "]"; });
}

void ClickDiagLog::storageClearEnter() {
    log([] { return std::string("storageClear ENTER"); });
}

void ClickDiagLog::metadataModifyEnter(const ClickDiagOperation& op, std::string_view type) {
    log([&] { return "metadataModify ENTER id=" + op.id() + " opType=" + escape(type); });
}

void ClickDiagLog::metadataModifyNotAllowed(const ClickDiagOperation& op) {
    log([&] { return "metadataModify id=" + op.id() + " FAIL allowlist"; });
}

void ClickDiagLog::metadataModifyMissingOperation(const ClickDiagOperation& op) {
    log([&] { return "metadataModify id=" + op.id() + " FAIL missing-operation"; });
}

}  // namespace quorvane
