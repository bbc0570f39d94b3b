#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"

namespace quorvane {

// One traced operation: its random id and its start, so that every line it
// writes carries the same id and the time since it began.
class ClickDiagOperation {
  public:
    explicit ClickDiagOperation(const Clock& clock = Clock::system());
    ClickDiagOperation(std::string id, const Clock& clock);

    const std::string& id() const { return id_; }
    // Whole milliseconds since the operation began, truncated.
    std::int64_t elapsedMilliseconds() const;

    // A number below 0x1000000 in lowercase hex without leading zeros.
    static std::string formatId(std::uint32_t number);
    static std::string randomId();

  private:
    std::string id_;
    const Clock* clock_;
    Clock::MonotonicTime start_;
};

// The opt-in trace of the read-modify-writes on the shared storage files,
// written by both processes into one file of the group container. It is off
// unless the marker "enable-click-diag" lies in the container, and always off
// in a test host; the decision is taken once per process.
class ClickDiagLog {
  public:
    static constexpr std::string_view kMarkerName = "enable-click-diag";
    static constexpr std::string_view kFileName = "click-diag.log";
    static constexpr std::string_view kTag = "[CLICK-DIAG]";
    // A file larger than this is replaced by the next line.
    static constexpr std::uint64_t kSizeLimit = 8'388'608;

    struct Configuration {
        bool enabled = false;
        std::optional<std::filesystem::path> logURL;
    };

    // What a process with this test-host flag and this group container decides.
    static Configuration detect(bool testHost, const std::optional<std::filesystem::path>& container);

    static bool isEnabled();
    static std::optional<std::filesystem::path> logURL();

    // Tests turn the log on (or off) for a file of their own; nothing restores
    // the process's own decision.
    static void setConfigurationForTesting(std::optional<Configuration> configuration);

    // Writes one line; the message is built only when the log is on.
    template <typename MessageBuilder>
    static void log(MessageBuilder&& message) {
        if (auto url = activeLogURL()) {
            writeLine(*url, std::forward<MessageBuilder>(message)());
        }
    }

    // Appends one whole line for `message` to the file at `url`, with the reset
    // at the size limit. Failures are swallowed: the line is lost.
    static void writeLine(const std::filesystem::path& url, std::string_view message);

    // One whole line: timestamp, " [", process name, ":", pid, "] [CLICK-DIAG] ",
    // the message and a line feed.
    static std::string formatLine(std::string_view timestamp, std::string_view processName, long processId,
                                  std::string_view message);

    // Values from files and messages are written with their control characters
    // (and backslashes) escaped, so that one message always stays one line.
    static std::string escape(std::string_view text);
    // Keys joined by "," with no blanks, each escaped.
    static std::string joinKeys(const std::vector<std::string>& keys);

    // The messages of the storage operations.
    static void modifyEnter(const ClickDiagOperation& op, std::string_view file);
    static void modifySuffix(const ClickDiagOperation& op, std::string_view suffix);
    static void modifyWriteFailed(const ClickDiagOperation& op, std::string_view error);
    static void modifyCoordinationError(const ClickDiagOperation& op, bool closureRan,
                                        std::string_view error);
    static void modifyOK(const ClickDiagOperation& op);
    static void modifyFailed(const ClickDiagOperation& op, bool writeFailed, bool encodeFailed);
    static void modifyNoClosureRun(const ClickDiagOperation& op);
    static void toggleStarredEnter(const ClickDiagOperation& op, std::string_view folderId);
    static void storageRemove(const std::vector<std::string>& keys);
    static void storageClearEnter();
    static void metadataModifyEnter(const ClickDiagOperation& op, std::string_view type);
    static void metadataModifyNotAllowed(const ClickDiagOperation& op);
    static void metadataModifyMissingOperation(const ClickDiagOperation& op);

  private:
    static std::optional<std::filesystem::path> activeLogURL();
};

}  // namespace quorvane
