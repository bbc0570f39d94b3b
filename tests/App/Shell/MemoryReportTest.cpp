/*
 * Checks MemoryReport: while alive it observes the memory-report notification and, for each post,
 * queues onto the main queue a write that appends one JSON line of measured values to the report
 * file; destroying it stops the observing, and work queued before that writes nothing. It also
 * checks that requestedFile takes the file path from an environment variable and gives nothing
 * when that variable is unset or empty.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "App/Shell/MemoryReport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/CountingNotificationCenter.hpp"
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane {
namespace {

using testing::bookmarkNode;
using testing::folderNode;
using testing::safariTree;

class MemoryReportTest : public testing::PopoverModelTest {
  protected:
    // One folder with one bookmark plus one top-level bookmark, so the popover's record and table
    // counts measure above zero.
    MemoryReportTest() {
        container.tree(safariTree(json::array{
            folderNode("F1", "Work", json::array{bookmarkNode("B1", "One", "https://example.com/1")}),
            bookmarkNode("B2", "Two", "https://example.org/2")}));
    }

    // A missing file reads as empty, and a line that is not a JSON object becomes an empty object,
    // so the number of entries still equals the number of lines.
    std::vector<json::object> lines() const {
        std::vector<json::object> result;
        std::istringstream text(readWholeFile(reportFile).value_or(""));
        for (std::string line; std::getline(text, line);) {
            auto value = parseJson(line);
            result.push_back(value && value->is_object() ? value->get_object() : json::object{});
        }
        return result;
    }

    std::filesystem::path reportFile = dir.path() / "memory.jsonl";
    CountingNotificationCenter names;
    NotificationToken registry{names};
};

// A developer's post makes the main thread append one line of every part;
// nothing is written before the main queue runs, and nothing after the
// report is gone.
TEST_F(MemoryReportTest, EachPostAppendsOneLineOnTheMainQueue) {
    PopoverViewModel& model = start();
    {
        // Only the running popover model is passed to measureMemory.
        MemoryReport report(reportFile, registry, queue,
                            [&] { return measureMemory(nullptr, &model, nullptr); });
        EXPECT_TRUE(names.isObserving(kMemoryReportNotification));
        registry.fire(kMemoryReportNotification);
        // The post alone writes nothing; the append waits for the main queue to run.
        EXPECT_TRUE(lines().empty());
        queue.runPending();
        registry.fire(kMemoryReportNotification);
        queue.runPending();
        // This third post is queued but the report is destroyed at the end of the scope, so
        // running the queue afterwards adds no line: two lines, not three.
        registry.fire(kMemoryReportNotification);
    }
    EXPECT_FALSE(names.isObserving(kMemoryReportNotification));
    queue.runPending();
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    const json::object& parts = written[0];
    for (const char* key : {"rssAnon", "syncEngine", "popoverRecords", "popoverTables", "popoverSearch",
                            "joinAdapter", "desktopIndexer", "sqlite", "sqlitePageCache", "favicons",
                            "mallocInUse", "mallocMapped", "mallocFree", "mallocReleasable"}) {
        EXPECT_TRUE(parts.contains(key) && parts.at(key).is_number()) << key;
    }
    // The process has anonymous memory in use, and the loaded tree gives the popover records and
    // tables.
    EXPECT_GT(parts.at("rssAnon").to_number<double>(), 0);
    EXPECT_GT(parts.at("popoverRecords").to_number<double>(), 0);
    EXPECT_GT(parts.at("popoverTables").to_number<double>(), 0);
    // What the refresh read of the files is gone once it ended.
    EXPECT_EQ(parts.at("joinAdapter").to_number<double>(), 0);
    EXPECT_EQ(parts.at("syncEngine").to_number<double>(), 0);
}

// An empty value counts as no request, the same as an unset variable.
TEST_F(MemoryReportTest, OnlyAProcessStartedForItListens) {
    ::unsetenv(kMemoryReportVariable);
    EXPECT_FALSE(MemoryReport::requestedFile());
    ::setenv(kMemoryReportVariable, "", 1);
    EXPECT_FALSE(MemoryReport::requestedFile());
    ::setenv(kMemoryReportVariable, reportFile.c_str(), 1);
    EXPECT_EQ(MemoryReport::requestedFile(), reportFile);
    ::unsetenv(kMemoryReportVariable);
}

}  // namespace
}  // namespace quorvane
