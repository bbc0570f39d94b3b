/*
 * Exercises AppGroupManager's stored JSON values in a temporary container: set, modify, remove and
 * key listing, checking the previous value each call reports and whether it wrote. Failures are
 * forced through the FaultInjection hook, which failAt arms for one named point and TearDown
 * always clears. The modify trace is checked through ClickDiagCapture and printed lines through
 * LogCapture. A forked process with two threads on each side checks that concurrent modifies lose
 * no increment.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Support/ClickDiagCapture.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::ClickDiagCapture;
using quorvane::testing::TempDir;

class StoredValuesTest : public ::testing::Test {
  protected:
    // Cleared after every test so an injected fault can't reach the next one.
    void TearDown() override { FaultInjection::clearHook(); }

    static void failAt(std::string point, int error) {
        // The hook returns the error for the named point and 0, meaning no fault, for every other
        // point.
        FaultInjection::setHook([point, error](std::string_view at) { return at == point ? error : 0; });
    }

    TempDir dir;
    AppGroupManager manager{dir.path()};
};

TEST_F(StoredValuesTest, SetReturnsThePreviousValueAndWritesFragments) {
    auto first = manager.setStorageValue("storage_a.json", json::value("hello"));
    EXPECT_FALSE(first.previous);
    EXPECT_TRUE(first.written);
    // The value is stored as its bare JSON text, with no trailing newline.
    EXPECT_EQ(dir.read("storage_a.json"), "\"hello\"");

    auto second = manager.setStorageValue("storage_a.json", json::value{{"z", 1}, {"a", nullptr}});
    ASSERT_TRUE(second.previous);
    EXPECT_EQ(*second.previous, json::value("hello"));
    EXPECT_TRUE(second.written);
    // The compact encoding keeps keys in insertion order, z before a.
    EXPECT_EQ(dir.read("storage_a.json"), R"({"z":1,"a":null})");
}

TEST_F(StoredValuesTest, SetOverEmptyOrDamagedFileHasNoPreviousAndCountsNoRead) {
    dir.write("storage_empty.json", "");
    dir.write("storage_bad.json", "{\"a\":");
    auto before = AppGroupReadStats::snapshot();
    for (const char* name : {"storage_empty.json", "storage_bad.json"}) {
        auto result = manager.setStorageValue(name, json::value(3));
        EXPECT_FALSE(result.previous) << name;
        EXPECT_TRUE(result.written) << name;
        EXPECT_EQ(dir.read(name), "3") << name;
    }
    // Reading the old value inside a set is not counted in AppGroupReadStats.
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount);
}

TEST_F(StoredValuesTest, SetReportsWhenNothingWasWritten) {
    dir.write("storage_a.json", "1");
    auto unencodable =
        manager.setStorageValue("storage_a.json", json::value(std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(unencodable.previous);
    EXPECT_EQ(*unencodable.previous, json::value(1));
    EXPECT_FALSE(unencodable.written);

    // A failed rename leaves the old file whole, prints nothing and still reports the previous
    // value.
    failAt("atomicWrite.rename", EIO);
    LogCapture capture;
    auto failed = manager.setStorageValue("storage_a.json", json::value(2));
    EXPECT_FALSE(failed.written);
    EXPECT_EQ(*failed.previous, json::value(1));
    EXPECT_TRUE(capture.printedLines().empty());
    EXPECT_EQ(dir.read("storage_a.json"), "1");

    AppGroupManager none(std::nullopt);
    // Without a container there is nothing to read or write.
    auto noContainer = none.setStorageValue("storage_a.json", json::value(2));
    EXPECT_FALSE(noContainer.previous);
    EXPECT_FALSE(noContainer.written);
}

TEST_F(StoredValuesTest, KeysThatCannotNameAFileAreRefused) {
    struct Case {
        std::string key;
        bool usable;
    };
    // Empty keys, "..", and keys with spaces are usable; a slash or an embedded null byte is
    // refused. The string built with length 3 keeps its null byte.
    const Case cases[] = {
        {"plain", true},
        {"", true},
        {"..", true},
        {"with space", true},
        {"x/y", false},
        {"../up", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppGroupManager::isUsableStorageKey(c.key), c.usable) << c.key;
        // The name from storageFileName is written only for usable keys.
        auto result = manager.setStorageValue(AppGroupManager::storageFileName(c.key), json::value(1));
        EXPECT_EQ(result.written, c.usable) << c.key;
    }
    // No refused key may have left a file above the container or a shortened name inside it.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "up.json"));
    EXPECT_FALSE(dir.exists("storage_x"));
    EXPECT_FALSE(dir.exists("storage_a"));
}

TEST_F(StoredValuesTest, ModifyOfAMissingFileGetsNothingAndWrites) {
    bool called = false;
    auto result =
        manager.modifyStorageValue("storage_n.json", [&](const std::optional<json::value>& previous) {
            // The transform runs even when there is no file, and it receives no value.
            called = true;
            EXPECT_FALSE(previous);
            return json::value(1);
        });
    EXPECT_TRUE(called);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->previous);
    EXPECT_EQ(result->newValue, json::value(1));
    EXPECT_EQ(dir.read("storage_n.json"), "1");

    auto again = manager.modifyStorageValue("storage_n.json", [](const std::optional<json::value>& previous) {
        // Dereferences previous without a check, relying on the 1 written just above.
        return json::value(previous->as_int64() + 1);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->previous, json::value(1));
    EXPECT_EQ(again->newValue, json::value(2));
}

// Each failure path writes its own lines, all with one operation id, and
// exactly one closing line.
TEST_F(StoredValuesTest, ModifyTracesEveryOutcome) {
    struct Case {
        const char* name;
        bool container;
        std::string file;
        json::value newValue;
        std::string faultPoint;
        std::vector<std::string> lines;  // after "modifyStorageValue ", without "id=<op>"; dt elided
        std::string printed;
        bool transformCalled;
        bool written;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row gives whether there is a container, the file, the transform's value, the fault
    // point, the expected trace suffixes, the one printed line if any, and whether the transform
    // ran and the file was written. Only the written row changes storage_a.json from 1 to 5.
    const std::vector<Case> cases = {
        {"written", true, "storage_a.json", json::value(5), "", {"OK dt="}, "", true, true},
        {"no container", false, "storage_a.json", json::value(5), "", {"FAIL_NO_URL"}, "", false, false},
        {"not encodable",
         true,
         "storage_a.json",
         json::value{{"n", nan}},
         "",
         {"ENCODE_FAILED", "FAIL writeFailed=false encodeFailed=true dt="},
         "[AppGroupManager] modifyStorageValue: transform returned non-JSON-encodable value",
         true,
         false},
        {"write fails",
         true,
         "storage_a.json",
         json::value(5),
         "atomicWrite.rename",
         {"WRITE_FAILED err=could not replace", "FAIL writeFailed=true encodeFailed=false dt="},
         "[AppGroupManager] modifyStorageValue write failed: could not replace",
         true,
         false},
        {"coordination fails",
         true,
         "storage_a.json",
         json::value(5),
         "coordinate",
         {"COORD_ERR closureRan=false dt="},
         "",
         false,
         false},
        {"not a plain name",
         true,
         "sub/storage_a.json",
         json::value(5),
         "",
         {"NO_CLOSURE_RUN dt="},
         "",
         false,
         false},
    };
    for (const auto& c : cases) {
        TempDir caseDir;
        // Each case gets a fresh container holding 1, so a successful write shows as 5.
        caseDir.write("storage_a.json", "1");
        AppGroupManager gateway(c.container ? std::optional(caseDir.path()) : std::nullopt);
        if (!c.faultPoint.empty()) {
            failAt(c.faultPoint, EIO);
        }
        ClickDiagCapture diag;
        LogCapture log;
        bool called = false;
        auto result = gateway.modifyStorageValue(c.file, [&](const std::optional<json::value>&) {
            called = true;
            return c.newValue;
        });
        // Cleared right after the call so the reads and checks that follow, and the next case, run
        // without the fault.
        FaultInjection::clearHook();

        EXPECT_EQ(result.has_value(), c.written) << c.name;
        EXPECT_EQ(called, c.transformCalled) << c.name;
        EXPECT_EQ(caseDir.read("storage_a.json"), c.written ? "5" : "1") << c.name;
        auto messages = diag.messages();
        // One enter line plus the row's lines, so no case may add or drop a line.
        ASSERT_EQ(messages.size(), c.lines.size() + 1) << c.name;
        const std::string enter = "modifyStorageValue enter id=";
        ASSERT_EQ(messages[0].rfind(enter, 0), 0u) << c.name;
        // The operation id is the text between "enter id=" and the next space. For
        // "modifyStorageValue enter id=7 filename=storage_a.json" it is 7, and every later line
        // must carry the same id.
        const std::string op =
            messages[0].substr(enter.size(), messages[0].find(' ', enter.size()) - enter.size());
        EXPECT_EQ(messages[0], enter + op + " filename=" + c.file) << c.name;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // A prefix match, so the dt value and anything after the expected text may vary.
            EXPECT_EQ(messages[i + 1].rfind("modifyStorageValue id=" + op + " " + c.lines[i], 0), 0u)
                << c.name << ": " << messages[i + 1];
        }
        auto printed = log.printedLines();
        if (c.printed.empty()) {
            EXPECT_TRUE(printed.empty()) << c.name;
        } else {
            ASSERT_EQ(printed.size(), 1u) << c.name;
            // The one printed line is matched as a prefix too.
            EXPECT_EQ(printed[0].rfind(c.printed, 0), 0u) << c.name << ": " << printed[0];
        }
    }
}

TEST_F(StoredValuesTest, RemoveReturnsThePreviousValueAndWhetherTheFileIsGone) {
    dir.write("storage_a.json", "[1,2]");
    auto removed = manager.removeStorageValue("storage_a.json");
    ASSERT_TRUE(removed.previous);
    EXPECT_EQ(*removed.previous, (json::value{1, 2}));
    EXPECT_TRUE(removed.removed);
    EXPECT_FALSE(dir.exists("storage_a.json"));

    LogCapture capture;
    auto missing = manager.removeStorageValue("storage_a.json");
    EXPECT_FALSE(missing.previous);
    // A missing file counts as removed, since the value is gone, and nothing is logged.
    EXPECT_TRUE(missing.removed);
    EXPECT_TRUE(capture.printedLines().empty());
    EXPECT_TRUE(capture.records().empty());

    // A directory where the value belongs can't be unlinked: reported, kept.
    std::filesystem::create_directories(dir / "storage_d.json");
    // A directory in the value's place can't be unlinked, so removed is false and the directory
    // stays.
    EXPECT_FALSE(manager.removeStorageValue("storage_d.json").removed);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "storage_d.json"));
    // Without a container, removal is reported as not done.
    EXPECT_FALSE(AppGroupManager(std::nullopt).removeStorageValue("storage_a.json").removed);
}

TEST_F(StoredValuesTest, StorageKeysListsOnlyStoredValueFiles) {
    for (const char* name : {"storage_a.json", "storage_.json", "storage_b.json.bak", "write-queue.json",
                             "storage_c.json", "storage.json", "xstorage_d.json"}) {
        dir.write(name, "1");
    }
    auto keys = manager.storageKeys();
    // Sorted before comparing so the check doesn't depend on listing order.
    std::sort(keys.begin(), keys.end());
    // Only storage_<key>.json names with a non-empty key count. storage_.json, the .bak copy,
    // storage.json, xstorage_d.json and write-queue.json are left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(AppGroupManager(std::nullopt).storageKeys().empty());
    // A container directory that doesn't exist lists no keys rather than failing.
    EXPECT_TRUE(AppGroupManager(dir / "missing").storageKeys().empty());
}

// Every increment of two processes, each with two threads, survives: the
// read, transform and write of one modify are one exclusive step.
TEST_F(StoredValuesTest, IncrementsFromTwoProcessesAllCount) {
    constexpr int kThreads = 2;
    constexpr int kIncrements = 60;
    auto run = [&] {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kIncrements; ++i) {
                    auto result = manager.modifyStorageValue(
                        "storage_counter.json", [](const std::optional<json::value>& previous) {
                            // A missing value, or one that is not an integer, counts as 0.
                            auto count = previous ? jsonInt(&*previous) : std::nullopt;
                            return json::value(count.value_or(0) + 1);
                        });
                    if (!result) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return failures.load() == 0;
    };
    // The fork happens before run starts any thread, so the child begins with a single thread.
    // Both processes reach the counter file through the same container path.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit reports the child's result as its status without running the copied process's exit
        // handlers.
        _exit(run() ? 0 : 1);
    }
    const bool parentOk = run();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(parentOk);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 2 processes × 2 threads × 60 increments = 240, and any lost update would leave less.
    EXPECT_EQ(manager.readJSONValue("storage_counter.json"), json::value(2 * kThreads * kIncrements));
}

}  // namespace
}  // namespace quorvane
