#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Json.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/DarwinNotifications.hpp"

namespace quorvane {

class BookmarkSyncEngine;
class PopoverViewModel;
class SpotlightIndexer;

inline constexpr const char* kMemoryReportVariable = "QUORVANE_MEMORY_REPORT";
inline constexpr const char* kMemoryReportNotification = "app.quorvane.memory-report";

// What each part of the running application holds, in bytes, for developers
// who measure it (bench_app_memory). Parts that do not exist (yet) count 0.
struct MemoryReportParts {
    std::size_t residentAnonymous = 0;
    std::size_t syncEngine = 0;
    std::size_t popoverRecords = 0;
    std::size_t popoverTables = 0;
    std::size_t popoverSearch = 0;
    std::size_t joinAdapter = 0;
    std::size_t desktopIndexer = 0;
    std::size_t sqlite = 0;
    std::size_t sqlitePageCache = 0;
    std::size_t favicons = 0;
    std::size_t allocatorInUse = 0;
    std::size_t allocatorMapped = 0;
    std::size_t allocatorFree = 0;
    std::size_t allocatorReleasable = 0;

    // One object, keys as the fields.
    json::object toJson() const;
};

// Counts every part, each shared allocation with the first part that names
// it. Main thread (the model and the indexer are bound to it).
MemoryReportParts measureMemory(BookmarkSyncEngine* engine, const PopoverViewModel* model,
                                const SpotlightIndexer* indexer);

// A developer's diagnostic, never a user's feature: only when the process
// was started with QUORVANE_MEMORY_REPORT naming a file does it listen for
// "app.quorvane.memory-report"; each post of it makes the main thread append
// one JSON line of the parts to that file.
class MemoryReport {
  public:
    // The file the environment names, if any.
    static std::optional<std::filesystem::path> requestedFile();

    // Listens on `registry` (which must outlive it); `measure` runs on `mainQueue`.
    MemoryReport(std::filesystem::path file, NotificationToken& registry, MainQueue& mainQueue,
                 std::function<MemoryReportParts()> measure);
    ~MemoryReport();
    MemoryReport(const MemoryReport&) = delete;
    MemoryReport& operator=(const MemoryReport&) = delete;

    // Appends one line now; false when it could not be written.
    bool write() const;

  private:
    std::filesystem::path file_;
    NotificationToken& registry_;
    std::function<MemoryReportParts()> measure_;
    std::optional<std::string> token_;
    // Tasks posted from the notification thread find it gone.
    std::shared_ptr<const MemoryReport*> self_;
};

}  // namespace quorvane
