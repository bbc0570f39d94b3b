#pragma once

// Small property-list trees and a write pipeline over a private directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/BinaryPropertyList.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "Platform/PropertyList.hpp"
#include "SafariPlist/ICloudBookmarksDetection.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"
#include "Support/ChildRole.hpp"
#include "Support/TempDir.hpp"

namespace quorvane::testing {

using Entries = std::initializer_list<std::pair<std::string_view, PlistValue>>;

inline PlistValue dict(Entries entries) {
    PlistDictionary result;
    for (const auto& [key, value] : entries) {
        result.set(key, value);
    }
    return PlistValue(std::move(result));
}
inline PlistValue list(std::initializer_list<PlistValue> values) {
    return PlistValue(PlistArray(values));
}
inline PlistValue str(std::string_view text) {
    return PlistValue::fromString(text);
}

inline PlistValue withType(std::string_view type, Entries extra) {
    PlistValue item = dict({{"WebBookmarkType", str(type)}});
    for (const auto& [key, value] : extra) {
        item.dictionary()->set(key, value);
    }
    return item;
}
inline PlistValue leaf(Entries extra) {
    return withType("WebBookmarkTypeLeaf", extra);
}
inline PlistValue folder(Entries extra) {
    return withType("WebBookmarkTypeList", extra);
}

// A bookmark with a UUID, a title and a URL.
inline PlistValue bookmark(std::string_view uuid, std::string_view title,
                           std::string_view url = "https://x") {
    return leaf({{"WebBookmarkUUID", str(uuid)},
                 {"URIDictionary", dict({{"title", str(title)}})},
                 {"URLString", str(url)}});
}
// A folder with a UUID, a title and items.
inline PlistValue folderItem(std::string_view uuid, std::string_view title,
                             std::initializer_list<PlistValue> items) {
    return folder({{"WebBookmarkUUID", str(uuid)}, {"Title", str(title)}, {"Children", list(items)}});
}

// What the fixture "plist/two-bookmarks.text.plist", in the old text format,
// holds: a root with one folder of two bookmarks (the second without a UUID).
inline PlistValue twoBookmarksTextTwin() {
    return dict(
        {{"WebBookmarkFileVersion", str("1")},
         {"WebBookmarkType", str("WebBookmarkTypeList")},
         {"Children",
          list({folder(
              {{"WebBookmarkUUID", str("BAR")},
               {"Title", str("BookmarksBar")},
               {"Children",
                list({leaf({{"WebBookmarkUUID", str("B-1")},
                            {"URLString", str("https://example.com/1?a=b&c")},
                            {"URIDictionary",
                             dict({{"title", str("Caf\u00e9 \"quoted\"\n\u00a0/* not a comment */")}})}}),
                      leaf({{"URLString", str("https://example.com/2")},
                            {"URIDictionary", dict({{"title", str("Two")}})},
                            {"Sync", dict({{"ServerID", PlistValue::fromData("\x0a\x0b\xff")}})}})})}})})}});
}

// The iCloud signs a test decides.
class FakeICloudProbes : public ICloudProbes {
  public:
    bool agentLoaded = false;
    bool inCloudStorage = false;
    bool cloudXattr = false;
    std::vector<std::string> calls;

    bool isSyncAgentLoaded() override {
        calls.push_back("agent");
        return agentLoaded;
    }
    bool hasCloudSyncXattr(const std::filesystem::path&) override {
        calls.push_back("xattr");
        return cloudXattr;
    }
    bool isInCloudStorage(const std::filesystem::path&) override {
        calls.push_back("cloud");
        return inCloudStorage;
    }
};

// Safari's file, a container with backups, opt-in record and audit log, a
// pipeline over them and a bridge that writes through it.
struct PipelineHarness {
    TempDir dir;
    std::filesystem::path plist = dir / "Safari/Bookmarks.plist";
    std::filesystem::path container = dir / "container";
    ManualClock clock;
    std::shared_ptr<FakeICloudProbes> probes = std::make_shared<FakeICloudProbes>();
    std::shared_ptr<ICloudBookmarksDetection> detection =
        std::make_shared<ICloudBookmarksDetection>(probes, container / "icloud-optin.json");
    std::shared_ptr<PlistBackupManager> backups =
        std::make_shared<PlistBackupManager>(container / "bookmarks-backups", clock);
    std::shared_ptr<PlistWriteSafetySubsystem> pipeline = std::make_shared<PlistWriteSafetySubsystem>(
        backups, detection, plist, container / "plist-write-audit.log", clock);
    PlistBridge bridge{plist, pipeline};

    PipelineHarness() { prepare(); }
    // Over the directory of another process's harness, as a child process
    // that works on the test's files makes it.
    explicit PipelineHarness(std::filesystem::path borrowed) : dir(std::move(borrowed)) { prepare(); }

    void writeRoot(const PlistValue& root) const { writeBytes(BinaryPropertyList::write(root)); }
    void writeBytes(std::string_view bytes) const {
        dir.write(std::filesystem::relative(plist, dir.path()).string(), bytes);
    }
    std::string bytes() const { return dir.read(std::filesystem::relative(plist, dir.path()).string()); }
    PlistValue root() const { return BinaryPropertyList::read(bytes()); }
    // The root "Children" of the file.
    PlistArray items() const { return *root().dictionary()->find("Children")->array(); }

    std::vector<std::filesystem::path> backupFiles() const { return backups->listBackups(); }
    std::string auditLog() const { return dir.read("container/plist-write-audit.log"); }

  private:
    void prepare() {
        std::filesystem::create_directories(plist.parent_path());
        std::filesystem::create_directories(container);
        detection->bookmarksPlistURL = plist;
    }
};

// A pipeline over a private directory with the printed lines captured; the
// file starts as `initialRoot()`.
class PipelineTestBase : public ::testing::Test {
  protected:
    PipelineHarness h;
    LogCapture capture;

    virtual PlistValue initialRoot() const = 0;
    void SetUp() override { h.writeRoot(initialRoot()); }
    void TearDown() override { FaultInjection::clearHook(); }

    // The pipeline's printed lines, without the "[PlistWriteSafety] " prefix.
    std::vector<std::string> lines() const {
        static constexpr std::string_view kPrefix = "[PlistWriteSafety] ";
        std::vector<std::string> result;
        for (const std::string& line : capture.printedLines()) {
            if (line.starts_with(kPrefix)) {
                result.push_back(line.substr(kPrefix.size()));
            }
        }
        return result;
    }
};

// The old tree of the crash tests: two folders of bookmarks.
inline PlistValue crashTestRoot() {
    return dict({{"Children", list({folderItem("BAR", "Bar", {bookmark("A", "Alpha"), bookmark("B", "Beta")}),
                                    folderItem("MENU", "Menu", {bookmark("C", "Gamma")})})},
                 {"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
                 {"WebBookmarkType", str("WebBookmarkTypeList")}});
}

// The crash tests' change, made in a process of its own over the harness whose
// directory is the only argument: two items of crashTestRoot() moved, which
// always makes the same new file.
inline const ChildRole crashTestMove("crashTestMove", [](const std::vector<std::string>& arguments) {
    PipelineHarness h(arguments.at(0));
    h.bridge.moveBatch({{"A", "MENU", 0}, {"C", "BAR", 1}});
    return 0;
});

// Runs `write` in a child process that kills itself with SIGKILL at the n-th
// fault point (1 the first; past the last it runs to its end and exits 0, or
// 3 when `write` threw). Its output goes nowhere. Returns the wait status.
// The child is a bare fork of the test process, so `write` must start no
// thread (a write of the bookmarks file does: run it as a ChildRole instead).
inline int runKilledAtFaultPoint(std::size_t n, const std::function<void()>& write) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        std::size_t seen = 0;
        FaultInjection::setHook([&](std::string_view) {
            if (++seen == n) {
                ::raise(SIGKILL);
            }
            return 0;
        });
        try {
            write();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace quorvane::testing
