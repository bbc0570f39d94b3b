/*
 * Drives PlistWriteSafetySubsystem::performWrite end to end in a real temporary directory. After
 * each scenario it checks the printed step log, the bookmarks file, the backups directory and the
 * audit log. Every PipelineTest starts from the harness `h` (file path, container, clock,
 * pipeline, backup manager, detection probes), seeded with sampleRoot(), and reads the printed
 * lines through `capture` and lines(). Failures and outside edits are staged through
 * FaultInjection hooks that the pipeline consults at named points: a non-zero return fails that
 * point with that errno, and a hook may also change the file mid-write. Free-standing tests cover
 * the structural hash and the error texts.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <regex>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "Platform/PlatformError.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Case = PlistWriteError::Case;

namespace {

// The separator the pipeline puts between a step and its outcome in printed lines; expected lines
// are built with it so they match byte for byte.
constexpr const char* kDash = " \u2014 ";

// One folder "BAR" holding bookmark "A" titled "Alpha", plus version and type keys, which gives
// the "3 top-level keys" that step 2 prints. Later tests search the serialized bytes for "Alpha",
// so that title must stay.
PlistValue sampleRoot() {
    return dict({{"Children", list({folderItem("BAR", "BookmarksBar", {bookmark("A", "Alpha")})})},
                 {"WebBookmarkFileVersion", PlistValue::fromInteger(1)},
                 {"WebBookmarkType", str("WebBookmarkTypeList")}});
}

// A mutation that replaces the root with `root`, whatever it is given.
PlistWriteSafetySubsystem::Mutation replaceWith(PlistValue root) {
    // Ignores both the read root and the bytes; the captured value must hold a dictionary, since
    // it is dereferenced unchecked.
    return [root](PlistDictionary, std::string_view) { return *root.dictionary(); };
}

// A mutation that adds a bookmark to the root's items.
PlistDictionary addItem(PlistDictionary root, std::string_view) {
    // Appending to the root Children array changes the structural hash, so a write with this
    // mutation always gets past the unchanged-structure shortcut. Each call adds one more item:
    // two after the first write from sampleRoot(), three after the second.
    root.find("Children")->array()->push_back(bookmark("NEW", "New"));
    return root;
}

class PipelineTest : public PipelineTestBase {
  protected:
    PlistValue initialRoot() const override { return sampleRoot(); }

    // Returns the PlistWriteError that performWrite throws; if the write succeeds it records a
    // test failure and still returns an error so the caller can go on. Exceptions of any other
    // type reach gtest unchanged.
    PlistWriteError writeError(const PlistWriteSafetySubsystem::Mutation& mutation,
                               const std::string& description = "test") {
        try {
            h.pipeline->performWrite(description, mutation);
        } catch (const PlistWriteError& error) {
            return error;
        }
        ADD_FAILURE() << "the write succeeded";
        return PlistWriteError::iCloudSyncActive();
    }
    // Fails the named fault point with `error`.
    static void failAt(std::string point, int error) {
        // The hook answers `error` for the one point and 0 everywhere else, so only that step
        // fails; e.g. failAt("plistWrite.replace", ENOSPC) fails only the swap.
        FaultInjection::setHook([point, error](std::string_view p) { return p == point ? error : 0; });
    }
    // Runs `action` at the named point.
    static void onPoint(std::string point, std::function<void()> action) {
        // Returning 0 lets the pipeline carry on after `action`. The action runs each time the
        // point is reached, including in every start-over round, so a caller that wants a single
        // change must guard it.
        FaultInjection::setHook([point, action](std::string_view p) {
            if (p == point) {
                action();
            }
            return 0;
        });
    }
    // A backup of `size` bytes that takes no disk space (a sparse file), modified at `modified`.
    fs::path sparseBackup(const std::string& name, std::uint64_t size, Clock::WallTime modified) {
        const fs::path path = h.container / "bookmarks-backups" / name;
        h.dir.write("container/bookmarks-backups/" + name, name);
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
        const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    // Safari's file as last changed an hour ago, so that a change made now
    // gives it other times even where the file system's clock is coarse.
    void ageTheFile() const {
        // Only the modification time moves; the access time is left as it is.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, h.plist.c_str(), times, 0), 0);
    }
    // Another program renames "Alpha" to "Omega": in place (the same inode
    // and size) or by a new file renamed over the old one. The new bytes.
    std::string renameAlphaFromOutside(bool inPlace) const {
        // "Alpha" and "Omega" are both five bytes, so the first match can be overwritten at its
        // offset with no change in size. In place, inode and size stay and only content and time
        // change, which is why callers age the file first; the other branch gives the path a new
        // inode.
        std::string bytes = h.bytes();
        const std::size_t at = bytes.find("Alpha");
        EXPECT_NE(at, std::string::npos);
        bytes.replace(at, 5, "Omega");
        if (inPlace) {
            const int fd = ::open(h.plist.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(::pwrite(fd, "Omega", 5, static_cast<off_t>(at)), 5);
            ::close(fd);
        } else {
            EXPECT_TRUE(writeFileAtomically(h.plist, bytes));
        }
        return bytes;
    }
    // The contents of the backups, each checked to be what its name says.
    std::vector<std::string> backupContents() const {
        // Names come from h.backupFiles() and contents through h.dir under the container path.
        // Sorting lets callers compare against a sorted list whatever the listing order.
        std::vector<std::string> contents;
        for (const fs::path& backup : h.backupFiles()) {
            contents.push_back(h.dir.read("container/bookmarks-backups/" + backup.filename().string()));
            EXPECT_THAT(backup.filename().string(),
                        HasSubstr("-" + PlistBackupManager::shortContentHash(contents.back())));
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }
    // The old digest and size of each audit line, as "digest size".
    std::vector<std::string> auditedOldBytes() const {
        // A missing log gives an empty list rather than an error. The pattern takes the first
        // eight hex digits of the old digest and the old byte count, one match per audit line, so
        // a list of one means exactly one write was logged.
        std::vector<std::string> old;
        const std::string log = fs::exists(h.container / "plist-write-audit.log") ? h.auditLog() : "";
        const std::regex line("sha256:([0-9a-f]{8}) \u2192 sha256:[0-9a-f]{8} \\| bytes:(\\d+)\u2192");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
             ++it) {
            old.push_back((*it)[1].str() + " " + (*it)[2].str());
        }
        return old;
    }
    // Builds the same "digest size" form that auditedOldBytes() returns, from the first eight
    // characters of the short content hash.
    static std::string digestAndSize(std::string_view bytes) {
        return PlistBackupManager::shortContentHash(bytes).substr(0, 8) + " " + std::to_string(bytes.size());
    }
};

}  // namespace

// A write that adds one item prints thirteen lines: steps 0 to 10 with 9b, then SUCCESS. The
// backup holds the bytes from before the write, and the returned dictionary equals what is now on
// disk.
TEST_F(PipelineTest, SuccessfulWritePrintsEveryStep) {
    const std::string before = h.bytes();
    PlistDictionary written = h.pipeline->performWrite("create bookmark 'New' under root____", addItem);
    EXPECT_EQ(PlistValue(written), h.root());
    EXPECT_EQ(h.items().size(), 2u);
    ASSERT_EQ(h.backupFiles().size(), 1u);
    const std::string backup = h.backupFiles()[0].filename().string();
    EXPECT_EQ(h.dir.read("container/bookmarks-backups/" + backup), before);

    auto printed = lines();
    ASSERT_EQ(printed.size(), 13u);
    // The temporary name carries a random uppercase UUID, so this line is matched by pattern and
    // then used as its own expected value below.
    EXPECT_TRUE(std::regex_match(printed[6],
                                 std::regex("step 6: wrote temp file at \\.Bookmarks\\.plist\\.new-"
                                            "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << printed[6];
    EXPECT_THAT(
        printed,
        ElementsAre(
            std::string("step 0: write start") + kDash + "create bookmark 'New' under root____",
            "step 1: iCloud detect = absent",
            "step 2: read current plist (3 top-level keys, " + std::to_string(before.size()) + " bytes)",
            "step 3: mutation applied (3 top-level keys)",
            "step 4: serialized (" + std::to_string(h.bytes().size()) + " bytes)",
            "step 5: backup created at " + backup, printed[6], "step 7: xattrs copied",
            "step 8: atomic replace succeeded", "step 9: validation passed",
            "step 9b: audit-log append attempted", "step 10: prune complete",
            "SUCCESS: create bookmark 'New' under root____ (backup: " + backup + ", duration: 0ms)"));
    // No temporary file is left beside Safari's file.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.plist.parent_path()), fs::directory_iterator()), 1);

    // The audit line: time, old and new digests, sizes, the description.
    const std::string log = h.auditLog();
    // The whole log must match: the header, then exactly one line. The digests are compared with
    // the first eight characters of shortContentHash, old bytes first, then new.
    std::regex line(
        "# audit-log v1\n2023-11-14T22:13:20\\.000Z \\| sha256:([0-9a-f]{8}) \u2192 sha256:([0-9a-f]{8}) "
        "\\| bytes:(\\d+)\u2192(\\d+) \\| \"create bookmark 'New' under root____\"\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(log, match, line)) << log;
    EXPECT_EQ(match[1].str(), PlistBackupManager::shortContentHash(before).substr(0, 8));
    EXPECT_EQ(match[2].str(), PlistBackupManager::shortContentHash(h.bytes()).substr(0, 8));
    EXPECT_EQ(match[3].str(), std::to_string(before.size()));
    EXPECT_EQ(match[4].str(), std::to_string(h.bytes().size()));
}

// dateAdded and a new Sync key do not feed the structural hash, so the pipeline stops after step 3
// with the D1 line: five lines printed, no backup, no audit log, the file's bytes unchanged. The
// returned dictionary still carries the mutation although nothing was written.
TEST_F(PipelineTest, UnchangedStructureSkipsEverything) {
    const std::string before = h.bytes();
    // A change confined to keys outside the structure is no change.
    auto touchDate = [](PlistDictionary root, std::string_view) {
        root.find("Children")->array()->front().dictionary()->set("dateAdded", PlistValue::fromDate(5));
        root.set("Sync", dict({{"x", str("y")}}));
        return root;
    };
    PlistDictionary result = h.pipeline->performWrite("updateById A", touchDate);
    EXPECT_TRUE(result.contains("Sync"));
    EXPECT_EQ(lines().back(),
              std::string("D1: structural hash unchanged") + kDash + "skipping backup + write (0ms)");
    EXPECT_EQ(lines().size(), 5u);
    EXPECT_EQ(h.bytes(), before);
    EXPECT_TRUE(h.backupFiles().empty());
    EXPECT_FALSE(fs::exists(h.container / "plist-write-audit.log"));
}

// PreparedChange carries bytes a caller already read, their top-level key count and structural
// hash, and a pointer to a changed root. While the file still holds those bytes, the pipeline
// takes the changed root and never calls the mutation; step 2 prints the prepared key count.
// `changed` points at a local, so that local must outlive the call.
TEST_F(PipelineTest, APreparedChangeOfTheFileAsItIsNeedsNoMutation) {
    const std::string before = h.bytes();
    PlistDictionary read = PlistWriteSafetySubsystem::parseRoot(before);
    PlistWriteSafetySubsystem::PreparedChange prepared{before, read.size(),
                                                       PlistWriteSafetySubsystem::structuralHash(read)};
    PlistDictionary changed = addItem(std::move(read), before);
    prepared.changed = &changed;
    int mutations = 0;
    auto counted = [&](PlistDictionary root, std::string_view bytes) {
        ++mutations;
        return addItem(std::move(root), bytes);
    };
    h.pipeline->performWrite("prepared", counted, prepared);
    EXPECT_EQ(mutations, 0);
    EXPECT_EQ(h.items().size(), 2u);
    EXPECT_EQ(lines()[2],
              "step 2: read current plist (3 top-level keys, " + std::to_string(before.size()) + " bytes)");
    EXPECT_EQ(lines().back().rfind("SUCCESS: prepared (backup: ", 0), 0u);

    // Prepared on bytes the file no longer holds: the mutation runs on the file as it is now.
    PlistDictionary stale = PlistWriteSafetySubsystem::parseRoot(before);
    prepared.changed = &stale;
    // The first write added an item, so the file no longer matches the prepared bytes; the
    // pipeline sets `stale` aside and runs the mutation on the two-item file, giving three items.
    h.pipeline->performWrite("again", counted, prepared);
    EXPECT_EQ(mutations, 1);
    EXPECT_EQ(h.items().size(), 3u);
}

// The first write creates the backups directory, so the second write's backup can be checked to
// hold exactly the bytes the second write read.
TEST_F(PipelineTest, BackupsMadeAheadHoldTheBytesReadAndLeaveNothingBehind) {
    h.pipeline->performWrite("first", addItem);  // makes the backups directory
    const std::string before = h.bytes();
    h.pipeline->performWrite("second", addItem);
    std::vector<std::string> backups;
    for (const fs::path& backup : h.backupFiles()) {
        backups.push_back(h.dir.read("container/bookmarks-backups/" + backup.filename().string()));
    }
    EXPECT_EQ(backups.size(), 2u);
    EXPECT_THAT(backups, ::testing::Contains(before));

    // Neither a write skipped as unchanged nor one whose mutation throws adds a backup.
    // directory_iterator lists dot-files too, so a leftover hidden file would raise the count
    // above two.
    h.pipeline->performWrite("unchanged", [](PlistDictionary root, std::string_view) { return root; });
    writeError([](PlistDictionary, std::string_view) -> PlistDictionary {
        throw BookmarkBridgeError::itemNotFound();
    });
    // Only the two backups, nothing hidden.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(h.container / "bookmarks-backups"), fs::directory_iterator()),
        2);
}

// Writes many times an hour fill the backups directory long before any
// backup is a week old: beyond the newest 30, the oldest go while all of
// them take more than 1 GiB. The large ones are sparse and take no disk.
TEST_F(PipelineTest, AfterAWriteTheBackupsAreBoundedInSizeOldestFirst) {
    // Worked numbers: twelve 150'000'000-byte backups about 48 hours old (1.8e9 bytes) and thirty
    // 4096-byte ones under an hour old. With the write's own backup there are 43; the newest 30
    // are that backup and 29 small ones. Large ones are removed oldest first. With eight left the
    // total would still be 1.2e9 bytes, above 1 GiB (1'073'741'824), while seven make 1.05e9. So
    // five go, and the oldest small one, outside the newest 30, stays because the total is already
    // under the limit.
    h.clock.setNow(Clock::system().now());  // new backups get the file system's time
    const fs::path backups = h.container / "bookmarks-backups";
    fs::create_directories(backups);
    ::chmod(backups.c_str(), 0700);
    auto backupAged = [&](const std::string& name, std::uint64_t size, std::chrono::seconds age) {
        return sparseBackup(name, size, h.clock.now() - age);
    };
    std::vector<fs::path> large;  // oldest first
    for (int i = 0; i < 12; ++i) {
        large.push_back(backupAged("Bookmarks-large-" + std::to_string(10 + i) + ".plist", 150'000'000,
                                   std::chrono::hours(48) - std::chrono::minutes(i)));
    }
    std::vector<fs::path> small;  // oldest first
    for (int i = 0; i < 30; ++i) {
        small.push_back(backupAged("Bookmarks-small-" + std::to_string(10 + i) + ".plist", 4096,
                                   std::chrono::minutes(59 - i)));
    }
    auto total = [&] {
        std::uint64_t bytes = 0;
        for (const fs::path& backup : h.backupFiles()) {
            bytes += fs::file_size(backup);
        }
        return bytes;
    };
    ASSERT_GT(total(), 1'800'000'000u);

    const std::string before = h.bytes();
    h.pipeline->performWrite("one more", addItem);

    EXPECT_LE(total(), std::uint64_t{1} << 30);
    const std::vector<fs::path> listed = h.backupFiles();
    ASSERT_EQ(listed.size(), 1u + 30u + 7u);
    // The newest 30: the write's own backup and the small ones but the oldest.
    EXPECT_EQ(h.dir.read("container/bookmarks-backups/" + listed.front().filename().string()), before);
    for (const fs::path& backup : small) {
        EXPECT_TRUE(fs::exists(backup)) << backup.filename();
    }
    for (std::size_t i = 0; i < large.size(); ++i) {
        EXPECT_EQ(fs::exists(large[i]), i >= 5) << large[i].filename();
    }
}

// A clock that was set back leaves backups dated ahead of now; however large
// they are, a write leaves its own backup, the file as it was before it. Of
// those dated a year ahead, the earliest beyond the newest 30 goes while all
// backups together are over 1 GiB. Those dated a few seconds ahead, by a file
// system whose clock runs fast, are the newest: older ones go before them.
TEST_F(PipelineTest, AWritesOwnBackupStaysBesideOthersDatedAhead) {
    h.clock.setNow(Clock::system().now());
    const fs::path backups = h.container / "bookmarks-backups";
    const auto year = std::chrono::hours(24 * 365);
    // Each row gives the backup size and how many are dated ahead, how far and how far apart. It
    // also gives how many of those survive, counted from the latest, and the same two counts for
    // backups one to two days old.
    const struct {
        std::uint64_t size;
        int aheadCount;
        std::chrono::seconds aheadBy;  // the latest's date from now; each next one is `step` earlier
        std::chrono::seconds step;
        std::size_t aheadKept;
        int olderCount;  // dated one to two days ago
        std::size_t olderKept;
    } cases[] = {{40 << 20, 30, year, 60s, 29, 0, 0},
                 {1 << 20, 30, year, 60s, 30, 0, 0},
                 {40 << 20, 3, 6s, 1s, 3, 35, 26}};
    // First row: thirty 40 MiB backups a year ahead, plus the write's own, make 31. The own one
    // stays, so the earliest ahead one goes; then nothing lies beyond the newest 30, although 1160
    // MiB remain. Second row: thirty 1 MiB backups stay under 1 GiB, so all of them stay. Third
    // row: the three a few seconds ahead, the own backup and 26 of the 35 older ones make the
    // newest 30. The 9 oldest go, oldest first, leaving 29 × 40 MiB.
    for (const auto& c : cases) {
        fs::remove_all(backups);
        fs::create_directories(backups);
        std::vector<fs::path> ahead;  // latest first
        for (int i = 0; i < c.aheadCount; ++i) {
            ahead.push_back(sparseBackup("Bookmarks-ahead-" + std::to_string(10 + i) + ".plist", c.size,
                                         h.clock.now() + c.aheadBy - c.step * i));
        }
        std::vector<fs::path> older;  // latest first
        for (int i = 0; i < c.olderCount; ++i) {
            older.push_back(
                sparseBackup("Bookmarks-older-" + std::to_string(10 + i) + ".plist", c.size,
                             h.clock.now() - std::chrono::hours(24) - std::chrono::minutes(40 * i)));
        }
        // Read afresh in each row, because every row's write adds another item.
        const std::string before = h.bytes();
        h.pipeline->performWrite("create bookmark 'New' under root____", addItem);

        std::vector<fs::path> own = h.backupFiles();
        // Removing every staged path leaves only what the write itself added, which must be a
        // single backup of the bytes it replaced.
        std::erase_if(own, [&](const fs::path& p) {
            return std::find(ahead.begin(), ahead.end(), p) != ahead.end() ||
                   std::find(older.begin(), older.end(), p) != older.end();
        });
        ASSERT_EQ(own.size(), 1u) << c.size;
        EXPECT_EQ(h.dir.read("container/bookmarks-backups/" + own[0].filename().string()), before) << c.size;
        for (std::size_t i = 0; i < ahead.size(); ++i) {
            EXPECT_EQ(fs::exists(ahead[i]), i < c.aheadKept) << c.size << ": " << ahead[i].filename();
        }
        for (std::size_t i = 0; i < older.size(); ++i) {
            EXPECT_EQ(fs::exists(older[i]), i < c.olderKept) << c.size << ": " << older[i].filename();
        }
    }
}

// A root that is an array fails at step 2 as readFailed, wrapping a PlatformError in the
// subsystem's domain with code 100. A missing file and bytes that do not parse end in the same
// case, which is all that is checked for them here.
TEST_F(PipelineTest, ArrayRootIsReadFailedWithCode100) {
    h.writeRoot(list({}));
    PlistWriteError error = writeError(addItem);
    EXPECT_EQ(error.errorCase(), Case::readFailed);
    auto platform = error.underlying().as<PlatformError>();
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->domain(), "PlistWriteSafetySubsystem");
    EXPECT_EQ(platform->code(), 100);
    EXPECT_EQ(lines().back(), "FAILURE: step 2: read failed: plist root is not a dictionary");
    EXPECT_EQ(error.caseDescription(), "readFailed(underlying: plist root is not a dictionary)");

    fs::remove(h.plist);
    EXPECT_EQ(writeError(addItem).errorCase(), Case::readFailed);
    h.writeBytes("garbage");
    EXPECT_EQ(writeError(addItem).errorCase(), Case::readFailed);
}

// The thrown BookmarkBridgeError becomes the underlying error of mutationFailed, printed by its
// case name. Failing at step 3 means no backup or write is tried, and the file keeps its bytes.
TEST_F(PipelineTest, FailingMutationWritesNothing) {
    const std::string before = h.bytes();
    PlistWriteError error = writeError([](PlistDictionary, std::string_view) -> PlistDictionary {
        throw BookmarkBridgeError::itemNotFound();
    });
    EXPECT_EQ(error.errorCase(), Case::mutationFailed);
    EXPECT_EQ(error.caseDescription(), "mutationFailed(underlying: itemNotFound)");
    EXPECT_EQ(lines().back(), "FAILURE: step 3: mutation failed: itemNotFound");
    EXPECT_EQ(h.bytes(), before);
}

TEST_F(PipelineTest, SerializationFailsOnlyAWriteThatChangesSomething) {
    // Nested deeper than a property list may be, under a key outside the structure.
    auto tooDeep = [] {
        // Wraps an empty array in 600 more arrays, 601 levels in all, which the serializer rejects
        // as nested too deeply.
        PlistValue value = list({});
        for (int i = 0; i < 600; ++i) {
            PlistArray outer;
            outer.push_back(std::move(value));
            value = PlistValue(std::move(outer));
        }
        return value;
    };
    const std::string before = h.bytes();
    auto unchanged = [&](PlistDictionary root, std::string_view) {
        root.set("Sync", tooDeep());
        return root;
    };
    // With the deep value under Sync alone, the structural hash is unchanged, so the pipeline
    // stops at D1 before step 4 and never serializes it.
    EXPECT_NO_THROW(h.pipeline->performWrite("x", unchanged));
    EXPECT_EQ(lines().back(),
              std::string("D1: structural hash unchanged") + kDash + "skipping backup + write (0ms)");

    // Adding an item as well changes the structure, so step 4 runs and fails. It comes before the
    // step 5 backup, which is why no backup file exists afterwards.
    PlistWriteError error = writeError([&](PlistDictionary root, std::string_view bytes) {
        return addItem(unchanged(std::move(root), bytes), bytes);
    });
    EXPECT_EQ(error.errorCase(), Case::serializationFailed);
    EXPECT_EQ(lines().back(),
              "FAILURE: step 4: serialization failed: The property list could not be read or "
              "written: nested too deeply");
    EXPECT_EQ(h.bytes(), before);
    EXPECT_TRUE(h.backupFiles().empty());
}

// Without a root Children array, validation at step 9 fails after the swap. The pipeline restores
// from the step 5 backup and keeps that one backup. It writes no audit line, since the audit
// append is step 9b, after validation.
TEST_F(PipelineTest, DroppedChildrenFailValidationAndTheBackupIsRestored) {
    const std::string before = h.bytes();
    PlistWriteError error =
        writeError(replaceWith(dict({{"WebBookmarkFileVersion", PlistValue::fromInteger(1)}})));
    EXPECT_EQ(error.errorCase(), Case::validationFailed);
    EXPECT_EQ(error.reason(), "missing or wrong-typed Children array at root");
    EXPECT_EQ(h.bytes(), before);
    auto printed = lines();
    EXPECT_THAT(printed, ::testing::Contains(
                             std::string("FAILURE: step 9: validation failed: validationFailed("
                                         "reason: \"missing or wrong-typed Children array at root\")") +
                             kDash + "restoring from backup"));
    EXPECT_EQ(printed.back(), "step 9: restore succeeded");
    EXPECT_FALSE(fs::exists(h.container / "plist-write-audit.log"));
    EXPECT_EQ(h.backupFiles().size(), 1u);
}

// Starting from an empty dictionary, the backup also holds an empty root. The hook spoils the file
// right after the swap, so validation fails. The restore from backup then yields an empty root,
// which the pipeline reports as validationFailedAndRestoreFailed, not as a successful restore.
TEST_F(PipelineTest, RestoreThatYieldsAnEmptyRootIsCatastrophic) {
    h.writeRoot(dict({}));
    // Someone breaks the file right after the swap; the backup holds the empty root.
    onPoint("plistWrite.afterReplace", [&] { h.writeBytes("not a plist"); });
    PlistWriteError error = writeError(replaceWith(dict({{"Children", list({bookmark("A", "a")})}})));
    EXPECT_EQ(error.errorCase(), Case::validationFailedAndRestoreFailed);
    EXPECT_EQ(error.reason(), "restore from backup produced an unreadable plist");
    EXPECT_EQ(lines().back(),
              std::string("FAILURE: step 9: restore parsed as empty") + kDash + "catastrophic");
}

// Children as a string fails validation, and the injected EIO then fails the restore's replace, so
// the error carries both, with the restore's own error quoted in the reason.
TEST_F(PipelineTest, FailedRestoreIsCatastrophic) {
    failAt("plistRestore.replace", EIO);
    PlistWriteError error = writeError(replaceWith(dict({{"Children", str("x")}})));
    EXPECT_EQ(error.errorCase(), Case::validationFailedAndRestoreFailed);
    EXPECT_THAT(error.reason(), ::testing::StartsWith("restore failed: restoreFailed(underlying: "));
    EXPECT_THAT(lines().back(), ::testing::StartsWith("FAILURE: step 9: restore failed: restoreFailed("));
    EXPECT_THAT(lines().back(), ::testing::EndsWith(std::string(kDash) + "catastrophic"));
}

// The hook puts a different, valid root in place after the swap. Validation finds a structural
// hash other than the one written and leaves that file as another writer's: no restore, and the
// reason prints both hashes as signed decimals.
TEST_F(PipelineTest, AnotherWritersFileIsLeftInPlace) {
    PlistValue theirs = dict({{"Children", list({bookmark("S", "Safari's own")})}});
    onPoint("plistWrite.afterReplace", [&] { h.writeRoot(theirs); });
    PlistWriteError error = writeError(addItem);
    EXPECT_EQ(error.errorCase(), Case::validationFailed);
    EXPECT_TRUE(
        std::regex_match(error.reason(), std::regex("structural hash mismatch: expected -?\\d+, got -?\\d+")))
        << error.reason();
    EXPECT_EQ(h.root(), theirs);
    EXPECT_THAT(lines().back(), HasSubstr("another writer replaced the file; leaving it in place"));
}

// Another program changes the file after step 2 read it: before the backup
// reads it (the backup finds other bytes) or after (a look at the file just
// before the swap finds it changed). The write starts over on what is there
// now, so both changes are in the file, and its audit line names the bytes
// it replaced.
TEST_F(PipelineTest, AnOutsideChangeAfterStepTwoIsKeptBesideTheWritesOwn) {
    // For each case the file, backups, audit log and capture are reset and the file is aged, so an
    // in-place edit still changes its time. The `theirs.empty()` guard makes the outside edit
    // happen once, in the first round; the second round passes the same point untouched. With the
    // edit before the backup, only `theirs` is ever backed up. With it after, the first round has
    // already backed up `before`, so both are.
    const std::string startedOver =
        std::string("the file changed after step 2 was read; the backup holds it as it is now") + kDash +
        "starting over from step 2 (1 of 3)";
    const struct {
        const char* point;
        bool inPlace;
        std::string line;
    } cases[] = {
        {"plistWrite.beforeBackup", true, "step 5: " + startedOver},
        {"plistWrite.beforeBackup", false, "step 5: " + startedOver},
        {"plistWrite.afterBackup", true,
         std::string("step 8: the file changed after it was read") + kDash +
             "starting over from step 2 (1 of 3)"},
        {"plistWrite.afterBackup", false,
         std::string("step 8: the file changed after it was read") + kDash +
             "starting over from step 2 (1 of 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.inPlace ? ", in place" : ", renamed over"));
        h.writeRoot(sampleRoot());
        ageTheFile();
        const std::string before = h.bytes();
        fs::remove_all(h.container / "bookmarks-backups");
        fs::remove(h.container / "plist-write-audit.log");
        capture.clear();
        std::string theirs;
        onPoint(c.point, [&] {
            if (theirs.empty()) {
                theirs = renameAlphaFromOutside(c.inPlace);
            }
        });
        h.pipeline->performWrite("create bookmark 'New' under root____", addItem);
        FaultInjection::clearHook();

        const PlistArray items = h.items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(PlistValue(items[0]), folderItem("BAR", "BookmarksBar", {bookmark("A", "Omega")}));
        EXPECT_EQ(PlistValue(items[1]), bookmark("NEW", "New"));
        const std::vector<std::string> printed = lines();
        EXPECT_THAT(printed, ::testing::Contains(c.line));
        EXPECT_EQ(
            std::count_if(printed.begin(), printed.end(),
                          [](const std::string& l) { return l.starts_with("step 2: read current plist"); }),
            2);
        EXPECT_EQ(printed.back().rfind("SUCCESS: ", 0), 0u);
        EXPECT_EQ(auditedOldBytes(), std::vector<std::string>{digestAndSize(theirs)});
        // Each version that a backup was made of is backed up under its own name.
        std::vector<std::string> expected{theirs};
        if (std::string_view(c.point) == "plistWrite.afterBackup") {
            expected.push_back(before);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(backupContents(), expected);
        // One entry beside the bookmarks file means no temporary file survived either round.
        EXPECT_EQ(std::distance(fs::directory_iterator(h.plist.parent_path()), fs::directory_iterator()), 1);
    }
}

// A file that another program changes in every round: after three
// start-overs the write gives up, and the file keeps that program's version.
TEST_F(PipelineTest, AFileThatKeepsChangingFailsTheWriteAndKeepsTheOtherVersion) {
    // The hook writes a new, longer outside version each time the point is reached: once in the
    // first round and once in each of three start-overs, four times in all. After the fourth
    // change the write ends as readFailed with code 101. No swap happened, so the file holds the
    // last outside version and no audit line exists.
    for (const char* point : {"plistWrite.beforeBackup", "plistWrite.afterBackup"}) {
        SCOPED_TRACE(point);
        h.writeRoot(sampleRoot());
        ageTheFile();
        fs::remove_all(h.container / "bookmarks-backups");
        capture.clear();
        int changes = 0;
        std::string theirs;
        onPoint(point, [&] {
            PlistValue root = sampleRoot();
            // Longer each time, so that a look at its size alone tells.
            root.dictionary()
                ->find("Children")
                ->array()
                ->push_back(bookmark("OUTSIDE", "Outside" + std::string(++changes, '!')));
            theirs = BinaryPropertyList::write(root);
            h.writeBytes(theirs);
        });
        const PlistWriteError error = writeError(addItem);
        FaultInjection::clearHook();

        EXPECT_EQ(changes, 4);
        EXPECT_EQ(error.errorCase(), Case::readFailed);
        const auto platform = error.underlying().as<PlatformError>();
        ASSERT_TRUE(platform);
        EXPECT_EQ(platform->domain(), "PlistWriteSafetySubsystem");
        EXPECT_EQ(platform->code(), 101);
        EXPECT_EQ(
            error.caseDescription(),
            "readFailed(underlying: the bookmarks file keeps changing: it changed 4 times in a row while "
            "a write was made on it, which replaced nothing)");
        // The text a write request's reply carries, the same for every read failure.
        EXPECT_STREQ(error.what(),
                     "The operation couldn\u2019t be completed. (Quorvane.PlistWriteError error 0.)");
        EXPECT_EQ(h.bytes(), theirs);
        std::vector<std::string> startOvers;
        for (const std::string& line : lines()) {
            if (line.find("starting over from step 2") != std::string::npos) {
                // Takes everything from the last '(' on, e.g. "(2 of 3)", to check that the rounds
                // were numbered in order.
                startOvers.push_back(line.substr(line.rfind('(')));
            }
        }
        EXPECT_EQ(startOvers, (std::vector<std::string>{"(1 of 3)", "(2 of 3)", "(3 of 3)"}));
        EXPECT_THAT(lines().back(), ::testing::StartsWith("FAILURE: step "));
        EXPECT_THAT(lines().back(),
                    ::testing::EndsWith(std::string(kDash) + "the file keeps changing; giving up after 3 "
                                                             "start-overs in a row, nothing replaced"));
        EXPECT_TRUE(auditedOldBytes().empty());
        // Called for the check it makes that each backup's name matches its content; its result is
        // not needed.
        backupContents();
        EXPECT_EQ(std::distance(fs::directory_iterator(h.plist.parent_path()), fs::directory_iterator()), 1);
    }
}

// With no container the backup manager cannot create a backup, and step 5 stops the write before
// any temporary file or swap.
TEST_F(PipelineTest, NoContainerMeansNoBackupAndNoWrite) {
    const std::string before = h.bytes();
    auto backups = std::make_shared<PlistBackupManager>(std::nullopt, h.clock);
    PlistWriteSafetySubsystem pipeline(backups, h.detection, h.plist, std::nullopt, h.clock);
    try {
        pipeline.performWrite("x", addItem);
        FAIL();
    } catch (const PlistWriteError& error) {
        EXPECT_EQ(error.errorCase(), Case::backupCreationFailed);
        EXPECT_EQ(error.underlying().as<PlistBackupError>()->errorCase(),
                  PlistBackupError::Case::containerUnavailable);
        EXPECT_EQ(error.caseDescription(), "backupCreationFailed(underlying: containerUnavailable)");
    }
    EXPECT_EQ(lines().back(),
              std::string("FAILURE: step 5: backup failed: containerUnavailable") + kDash + "aborting write");
    EXPECT_EQ(h.bytes(), before);
}

// Each injected ENOSPC ends as atomicReplaceFailed, whether it hits creating, partly writing or
// syncing the temporary file or the swap itself. The printed line names step 6 or step 8, the file
// keeps its bytes and the temporary file is gone.
TEST_F(PipelineTest, TempWriteAndSwapFailuresLeaveTheFileAndNoTemporary) {
    struct Failure {
        const char* point;
        const char* line;
    };
    const Failure failures[] = {
        {"plistWrite.temp.create", "FAILURE: step 6: temp write failed: "},
        {"plistWrite.temp.partial", "FAILURE: step 6: temp write failed: "},
        {"plistWrite.temp.fsync", "FAILURE: step 6: temp write failed: "},
        {"plistWrite.replace", "FAILURE: step 8: atomic replace failed: "},
    };
    const std::string before = h.bytes();
    for (const Failure& f : failures) {
        failAt(f.point, ENOSPC);
        capture.clear();
        EXPECT_EQ(writeError(addItem).errorCase(), Case::atomicReplaceFailed) << f.point;
        EXPECT_THAT(lines().back(), ::testing::StartsWith(f.line)) << f.point;
        EXPECT_EQ(h.bytes(), before) << f.point;
        EXPECT_EQ(std::distance(fs::directory_iterator(h.plist.parent_path()), fs::directory_iterator()), 1)
            << f.point;
        // The backup was made before the failure.
        EXPECT_EQ(h.backupFiles().size(), 1u) << f.point;
    }
}

// The bookmarks path becomes a symbolic link to a file with mode 0640. After the write the path is
// still a link, and the target holds the new content with the same mode. The target's directory
// holds only that file, so no temporary file was left beside it.
TEST_F(PipelineTest, ReplacementKeepsTheModeAndALinkStaysALink) {
    fs::create_directories(h.dir / "real");
    fs::rename(h.plist, h.dir / "real/Bookmarks.plist");
    fs::create_symlink(h.dir / "real/Bookmarks.plist", h.plist);
    fs::permissions(h.dir / "real/Bookmarks.plist", fs::perms(0640));
    h.pipeline->performWrite("x", addItem);
    EXPECT_TRUE(fs::is_symlink(h.plist));
    EXPECT_EQ(h.items().size(), 2u);
    struct stat info {};
    ::stat((h.dir / "real/Bookmarks.plist").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dir / "real"), fs::directory_iterator()), 1);
}

// The probes decide what step 1 detects: a loaded agent gives active, the extended attribute alone
// gives likely, neither gives absent. A record with userChoice "disabled" blocks a likely state
// but is passed over when sync is absent. Records with "Disabled" or without optedInAt count as no
// record and allow the write. A blocked write throws userDidNotOptIn and leaves one item.
TEST_F(PipelineTest, ICloudGateTable) {
    struct Row {
        const char* name;
        bool agent, xattr;
        std::optional<std::string> record;
        bool writes;
        std::string stepOneLine;  // the line after "step 1: iCloud detect = ..."
    };
    const std::string disabled = R"({"optedInAt": 0, "iCloudState": "absent", "userChoice": "disabled"})";
    const std::string noRecord = std::string("step 1: iCloud detected (active) but no opt-in record") +
                                 kDash + "allowing writes by default (opt-in dialog is future work)";
    const Row rows[] = {
        {"absent, disabled record", false, false, disabled, true, "step 2: "},
        {"likely, disabled record", false, true, disabled, false,
         std::string("FAILURE: step 1: write blocked") + kDash + "user explicitly opted out"},
        {"active, enabled record", true, false,
         R"({"optedInAt": 0, "iCloudState": "active", "userChoice": "enabled"})", true,
         std::string("step 1: iCloud detected but user opted in") + kDash + "proceeding"},
        {"active, no record", true, false, std::nullopt, true, noRecord},
        {"likely, no record", false, true, std::nullopt, true,
         std::string("step 1: iCloud detected (likely) but no opt-in record") + kDash +
             "allowing writes by default (opt-in dialog is future work)"},
        {"active, wrong case", true, false,
         R"({"optedInAt": 0, "iCloudState": "active", "userChoice": "Disabled"})", true, noRecord},
        {"active, missing optedInAt", true, false, R"({"iCloudState": "active", "userChoice": "disabled"})",
         true, noRecord},
    };
    // Each row restores the sample root and removes any earlier record first, so no row sees
    // another's write.
    for (const Row& row : rows) {
        h.writeRoot(sampleRoot());
        h.probes->agentLoaded = row.agent;
        h.probes->cloudXattr = row.xattr;
        fs::remove(h.container / "icloud-optin.json");
        if (row.record) {
            h.dir.write("container/icloud-optin.json", *row.record);
        }
        capture.clear();
        bool wrote = true;
        try {
            h.pipeline->performWrite("x", addItem);
        } catch (const PlistWriteError& error) {
            EXPECT_EQ(error.errorCase(), Case::userDidNotOptIn) << row.name;
            wrote = false;
        }
        EXPECT_EQ(wrote, row.writes) << row.name;
        EXPECT_EQ(h.items().size(), row.writes ? 2u : 1u) << row.name;
        auto printed = lines();
        ASSERT_GE(printed.size(), 3u);
        // printed[0] and printed[1] are the start and detection lines; printed[2] shows what step
        // 1 decided, or that step 2 followed directly.
        EXPECT_THAT(printed[2], ::testing::StartsWith(row.stepOneLine)) << row.name;
    }
    // Without a container there is no record, and an active state writes.
    h.writeRoot(sampleRoot());
    // Detection built without a container can read no opt-in record; with the shared probes
    // reporting a loaded agent, the active state with no record allows the write.
    auto detection = std::make_shared<ICloudBookmarksDetection>(h.probes, std::nullopt);
    PlistWriteSafetySubsystem pipeline(h.backups, detection, h.plist, std::nullopt, h.clock);
    h.probes->agentLoaded = true;
    EXPECT_NO_THROW(pipeline.performWrite("x", addItem));
}

// The log is padded with zero bytes to the given size after its header. At exactly 10 MiB
// (10'485'760 bytes) an append goes to the same file; one byte more makes the append rotate first.
TEST_F(PipelineTest, AuditLogRotatesOnlyAboveTenMebibytes) {
    const fs::path log = h.container / "plist-write-audit.log";
    auto makeLog = [&](std::uintmax_t size) {
        h.dir.write("container/plist-write-audit.log", "# audit-log v1\n");
        fs::resize_file(log, size);
    };
    makeLog(10485760);
    h.pipeline->appendAuditLog("a", "b", "d");
    EXPECT_GT(fs::file_size(log), 10485760u);
    EXPECT_FALSE(fs::exists(h.container / "plist-write-audit.log.1"));

    // Rotation shifts each numbered file up by one: the full log becomes .1, .1 becomes .2, .3
    // becomes .4 and the old .4 is dropped, so no .5 appears. The new log starts again with its
    // header and one line.
    makeLog(10485761);
    for (int n = 1; n <= 4; ++n) {
        h.dir.write("container/plist-write-audit.log." + std::to_string(n), std::to_string(n));
    }
    h.pipeline->appendAuditLog("a", "b", "d");
    EXPECT_EQ(fs::file_size(h.container / "plist-write-audit.log.1"), 10485761u);
    EXPECT_EQ(h.dir.read("container/plist-write-audit.log.2"), "1");
    EXPECT_EQ(h.dir.read("container/plist-write-audit.log.4"), "3");
    EXPECT_FALSE(fs::exists(h.container / "plist-write-audit.log.5"));
    // The old and new bytes are "a" and "b", one byte each, hence bytes:1→1; the description is
    // written in quotes.
    EXPECT_EQ(h.auditLog(),
              "# audit-log v1\n2023-11-14T22:13:20.000Z | sha256:ca978112 \u2192 sha256:3e23e816 | "
              "bytes:1\u21921 | "
              "\"d\"\n");
}

// The description holds quotes, a newline and a trailing backslash; each is escaped inside the
// quotes, so the log keeps just two newlines, the header's and the one ending the line.
TEST_F(PipelineTest, AuditDescriptionsCannotForgeLines) {
    h.pipeline->appendAuditLog("", "",
                               "create bookmark 'say \"hi\"\n2020-01-01T00:00:00.000Z | forged' under x\\");
    const std::string log = h.auditLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_THAT(log,
                HasSubstr(R"("create bookmark 'say \"hi\"\n2020-01-01T00:00:00.000Z | forged' under x\\")"));
}

// A directory at the log path makes the append fail. The failure is printed with the
// [PlistAuditLog] prefix, and the write still reports SUCCESS because the audit append comes after
// the swap and validation.
TEST_F(PipelineTest, AuditFailuresArePrintedNotThrown) {
    fs::create_directories(h.container / "plist-write-audit.log");  // a directory where the log belongs
    EXPECT_NO_THROW(h.pipeline->performWrite("x", addItem));
    EXPECT_TRUE(capture.contains("[PlistAuditLog] append failed: "));
    EXPECT_EQ(lines().back().substr(0, 9), "SUCCESS: ");

    // Built with std::nullopt in that position, the subsystem prints nothing about the audit log
    // when appending.
    PlistWriteSafetySubsystem quiet(h.backups, h.detection, h.plist, std::nullopt, h.clock);
    capture.clear();
    quiet.appendAuditLog("a", "b", "c");
    EXPECT_FALSE(capture.contains("[PlistAuditLog]"));
}

TEST_F(PipelineTest, LinksPlantedInTheContainerGetNothingWritten) {
    // The audit log as a link to a file of the user: the titles must not go there.
    h.dir.write("victim", "precious");
    fs::create_symlink(h.dir / "victim", h.container / "plist-write-audit.log");
    // A symbolic link at the audit log path is not followed: the append fails and the link's
    // target keeps its bytes.
    EXPECT_NO_THROW(h.pipeline->performWrite("create bookmark 'secret title'", addItem));
    EXPECT_TRUE(capture.contains("[PlistAuditLog] append failed: "));
    EXPECT_EQ(h.dir.read("victim"), "precious");

    // The backups directory as a link: no backup lands elsewhere, and so no write.
    fs::create_directories(h.dir / "elsewhere");
    fs::remove_all(h.container / "bookmarks-backups");
    // A backups directory that is a link makes step 5 fail, so the write stops with the file
    // unchanged and nothing lands in the link's target.
    fs::create_directory_symlink(h.dir / "elsewhere", h.container / "bookmarks-backups");
    const std::string before = h.bytes();
    EXPECT_EQ(writeError(addItem).errorCase(), PlistWriteError::Case::backupCreationFailed);
    EXPECT_TRUE(fs::is_empty(h.dir / "elsewhere"));
    EXPECT_EQ(h.bytes(), before);
}

// A fifo would block a plain open until a writer appears, and /dev/zero never ends. The pipeline
// must turn down both as readFailed without waiting, and PlistBridge's read must throw for both.
TEST_F(PipelineTest, AFifoOrADeviceForSafarisFileFailsTheWriteAtOnce) {
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        fs::remove(h.plist);
        if (std::string_view(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(h.plist.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", h.plist);
        }
        // The future from std::async waits in its destructor, so a write stuck opening the fifo
        // would hang the test; the five-second wait bounds that.
        auto write = std::async(std::launch::async, [&] { return writeError(addItem).errorCase(); });
        if (write.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Opening the fifo's write end without blocking and closing it releases a reader stuck
            // in open, so get() can return.
            ADD_FAILURE() << "the write waited";
            ::close(::open(h.plist.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_EQ(write.get(), PlistWriteError::Case::readFailed);
        EXPECT_THROW(PlistBridge(h.plist).readBookmarks(), BookmarkBridgeError);
    }
}

TEST_F(PipelineTest, ExtendedAttributesAreCarriedOver) {
    // If the first setxattr fails, the file system takes no user attributes, and the test is
    // skipped rather than failed.
    if (::setxattr(h.plist.c_str(), "user.a", "1", 1, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here";
    }
    ASSERT_EQ(::setxattr(h.plist.c_str(), "user.b", "22", 2, 0), 0);
    ASSERT_EQ(::setxattr(h.plist.c_str(), "user.c", "333", 3, 0), 0);
    // The per-attribute fault makes copying user.b fail with EPERM. The failure is printed and
    // step 7 still counts as done, so user.a and user.c arrive and user.b does not.
    failAt("plistWrite.setxattr:user.b", EPERM);
    h.pipeline->performWrite("x", addItem);
    EXPECT_TRUE(
        capture.contains("[PlistWriteSafety] setxattr failed for user.b: errno=" + std::to_string(EPERM)));
    EXPECT_THAT(lines(), ::testing::Contains("step 7: xattrs copied"));
    // Eight bytes hold the longest value, "333"; getxattr returns the value's length, or -1 when
    // the attribute is absent.
    char value[8] = {};
    EXPECT_EQ(::getxattr(h.plist.c_str(), "user.a", value, sizeof value), 1);
    EXPECT_EQ(::getxattr(h.plist.c_str(), "user.b", value, sizeof value), -1);
    EXPECT_EQ(::getxattr(h.plist.c_str(), "user.c", value, sizeof value), 3);
}

TEST_F(PipelineTest, AttributeCopyFailures) {
    try {
        // A missing source fails while its attributes are listed, and the reason carries the
        // errno, ENOENT here.
        PlistWriteSafetySubsystem::copyExtendedAttributes(h.dir / "missing", h.plist);
        FAIL();
    } catch (const PlistWriteError& error) {
        EXPECT_EQ(error.errorCase(), Case::xattrCopyFailed);
        EXPECT_EQ(error.reason(), "listxattr failed errno=" + std::to_string(ENOENT));
    }
    try {
        // The byte 0xff cannot occur in UTF-8, so the path is turned down before any attribute
        // call.
        PlistWriteSafetySubsystem::copyExtendedAttributes(h.dir / "bad\xff", h.plist);
        FAIL();
    } catch (const PlistWriteError& error) {
        EXPECT_EQ(error.caseDescription(), "xattrCopyFailed(reason: \"non-utf8 path\")");
    }
}

// Only titles, URLs and the nesting of items feed the hash; dateAdded, ShouldOmitFromUI and keys
// outside Children do not. The "FF"/"older" row joins to the same text as "F"/"Folder" yet hashes
// differently, so each field is kept apart from the next.
TEST(PlistWriteSafetyStructuralHash, OnlyTheBookmarkStructureCounts) {
    auto hash = [](const PlistValue& root) {
        return PlistWriteSafetySubsystem::structuralHash(*root.dictionary());
    };
    const PlistValue base =
        dict({{"Children", list({folderItem("F", "Folder", {bookmark("A", "a", "u")})})}});
    struct Row {
        const char* name;
        PlistValue root;
        bool same;
    };
    const Row rows[] = {
        {"dateAdded and unknown keys",
         dict({{"Children", list({folder({{"WebBookmarkUUID", str("F")},
                                          {"Title", str("Folder")},
                                          {"dateAdded", PlistValue::fromDate(1)},
                                          {"ShouldOmitFromUI", PlistValue::fromBool(true)},
                                          {"Children", list({bookmark("A", "a", "u")})}})})},
               {"Sync", dict({})}}),
         true},
        {"a title", dict({{"Children", list({folderItem("F", "Folder!", {bookmark("A", "a", "u")})})}}),
         false},
        {"a URL", dict({{"Children", list({folderItem("F", "Folder", {bookmark("A", "a", "v")})})}}), false},
        {"a parent", dict({{"Children", list({folderItem("F", "Folder", {}), bookmark("A", "a", "u")})}}),
         false},
        {"the texts divided otherwise",
         dict({{"Children", list({folderItem("FF", "older", {bookmark("A", "a", "u")})})}}), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hash(row.root) == hash(base), row.same) << row.name;
    }
    // No usable root "Children" feeds nothing.
    EXPECT_EQ(hash(dict({})), hash(dict({{"Children", str("x")}})));
    EXPECT_EQ(hash(dict({})), hash(dict({{"Children", list({str("x")})}})));
    // The hash is rendered as a signed decimal integer.
    EXPECT_TRUE(std::regex_match(hash(base), std::regex("-?\\d+")));
}

// Each code is the case's position in its enum: readFailed 0, validationFailed 6, userDidNotOptIn
// 9, and containerUnavailable 4 among backup errors. what() gives the generic form with the type
// name and code. caseDescription() quotes reasons with inner quotes escaped, and prints a
// PlatformError underlying by its message alone.
TEST(PlistWriteErrorText, CodesByPositionAndBothStyles) {
    EXPECT_EQ(PlistWriteError::userDidNotOptIn().code(), 9);
    EXPECT_EQ(PlistWriteError::readFailed({}).code(), 0);
    EXPECT_STREQ(PlistWriteError::validationFailed("r").what(),
                 "The operation couldn\u2019t be completed. (Quorvane.PlistWriteError error 6.)");
    EXPECT_EQ(PlistWriteError::validationFailed("say \"x\"").caseDescription(),
              "validationFailed(reason: \"say \\\"x\\\"\")");
    EXPECT_EQ(
        PlistWriteError::backupCreationFailed(UnderlyingError::of(PlistBackupError::sourceUnreadable("/p")))
            .caseDescription(),
        "backupCreationFailed(underlying: sourceUnreadable(path: \"/p\"))");
    EXPECT_EQ(PlistWriteError::atomicReplaceFailed(UnderlyingError::of(PlatformError("D", 5, "disk on fire")))
                  .caseDescription(),
              "atomicReplaceFailed(underlying: disk on fire)");
    EXPECT_EQ(PlistBackupError::containerUnavailable().code(), 4);
    EXPECT_STREQ(PlistBackupError::containerUnavailable().what(),
                 "The operation couldn\u2019t be completed. (Quorvane.PlistBackupError error 4.)");
}
