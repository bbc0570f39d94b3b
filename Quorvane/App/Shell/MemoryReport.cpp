/*
 * Measures what the application holds and writes it out on demand as JSON lines. measureMemory
 * first reads the process-wide figures: resident anonymous bytes, allocator statistics and
 * SQLite's usage. It then passes one HeldBytes tally through each part in a fixed order.
 * MemoryReport subscribes to a notification and hops to the main queue through a weak, nullable
 * self pointer. From there write() measures and appends.
 */
#include "App/Shell/MemoryReport.hpp"

#include <sqlite3.h>

#include <cstdlib>

#include "App/DesktopSearch/SpotlightIndexer.hpp"
#include "Join/FaviconStore.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/ProcessMemory.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Sync/BookmarkSyncEngine.hpp"

namespace quorvane {

namespace {

// The bytes `count` adds to the tally.
template <typename Count>
std::size_t counted(HeldBytes& tally, Count&& count) {
    // If the total is 1000 before and 1400 after, the part is charged 400. Bytes already in the
    // tally add nothing, so the call order below decides which part a shared allocation is charged
    // to.
    const std::size_t before = tally.total();
    count();
    return tally.total() - before;
}

}  // namespace

json::object MemoryReportParts::toJson() const {
    return json::object{
        {"rssAnon", residentAnonymous},       {"syncEngine", syncEngine},
        {"popoverRecords", popoverRecords},   {"popoverTables", popoverTables},
        {"popoverSearch", popoverSearch},     {"joinAdapter", joinAdapter},
        {"desktopIndexer", desktopIndexer},   {"sqlite", sqlite},
        {"sqlitePageCache", sqlitePageCache}, {"favicons", favicons},
        {"mallocInUse", allocatorInUse},      {"mallocMapped", allocatorMapped},
        {"mallocFree", allocatorFree},        {"mallocReleasable", allocatorReleasable},
    };
}

MemoryReportParts measureMemory(BookmarkSyncEngine* engine, const PopoverViewModel* model,
                                const SpotlightIndexer* indexer) {
    MemoryReportParts parts;
    // Read first: the tally's own tables must not count.
    parts.residentAnonymous = residentAnonymousBytes().value_or(0);
    const AllocatorStatistics allocator = allocatorStatistics();
    parts.allocatorInUse = allocator.inUse;
    parts.allocatorMapped = allocator.mapped;
    parts.allocatorFree = allocator.free;
    parts.allocatorReleasable = allocator.releasable;
    sqlite3_int64 current = 0;
    sqlite3_int64 highest = 0;
    // Process-wide, covering every SQLite connection.
    parts.sqlite = static_cast<std::size_t>(sqlite3_memory_used());
    // On failure, sqlitePageCache stays 0.
    if (sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &highest, 0) == SQLITE_OK) {
        parts.sqlitePageCache = static_cast<std::size_t>(current);
    }

    HeldBytes tally;
    // A missing part keeps its 0.
    if (engine != nullptr) {
        parts.syncEngine = counted(tally, [&] { engine->countKeptBytes(tally); });
    }
    if (model != nullptr) {
        parts.popoverRecords = counted(tally, [&] { model->countRecordBytes(tally); });
        parts.popoverTables = counted(tally, [&] { model->countTableBytes(tally); });
        parts.popoverSearch = counted(tally, [&] { model->countSearchBytes(tally); });
        parts.joinAdapter = counted(tally, [&] { model->countAdapterBytes(tally); });
        parts.favicons = counted(tally, [&] { model->favicons().countKeptBytes(tally); });
    }
    if (indexer != nullptr) {
        parts.desktopIndexer = counted(tally, [&] { indexer->countKeptBytes(tally); });
    }
    return parts;
}

// An empty variable is treated like an unset one.
std::optional<std::filesystem::path> MemoryReport::requestedFile() {
    const char* file = std::getenv(kMemoryReportVariable);
    if (file == nullptr || *file == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(file);
}

MemoryReport::MemoryReport(std::filesystem::path file, NotificationToken& registry, MainQueue& mainQueue,
                           std::function<MemoryReportParts()> measure)
    : file_(std::move(file)),
      registry_(registry),
      measure_(std::move(measure)),
      self_(std::make_shared<const MemoryReport*>(this)) {
    // Only the weak pointer and the queue are captured, so a notification that arrives late does
    // not keep the report alive.
    token_ = registry_.addObserver(kMemoryReportNotification,
                                   [&mainQueue, weak = std::weak_ptr<const MemoryReport*>(self_)] {
                                       mainQueue.post([weak] {
                                           // The write is skipped once the report has been
                                           // destroyed or its pointer cleared.
                                           if (auto self = weak.lock(); self && *self) {
                                               (*self)->write();
                                           }
                                       });
                                   });
}

MemoryReport::~MemoryReport() {
    *self_ = nullptr;
    if (token_) {
        registry_.removeObserver(kMemoryReportNotification, *token_);
    }
}

// Measures at call time, not at notification time. The result is whatever appendToFile reports.
bool MemoryReport::write() const {
    const std::string line = serializeJson(measure_().toJson()) + "\n";
    return appendToFile(file_, line);
}

}  // namespace quorvane
