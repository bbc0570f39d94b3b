/*
 * Tests PlistBackupManager, which copies the bookmarks file into a private backups directory.
 * Backups are named from the clock's second and a 16-character content hash, and a backup of equal
 * content is reused. Backups are listed newest first and pruned by a count floor, an age limit and
 * a total-size bound. The fixture fixes a ManualClock so names are predictable, and sets
 * modification times with utimensat because listing and pruning rank by file-system mtime, not the
 * clock. Fault injection hooks force write, refresh and replace failures, and each test that sets
 * a hook clears it. Restore replaces the target, keeping its mode.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Platform/Clock.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "SafariPlist/PlistBackupManager.hpp"
#include "Support/TempDir.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary directory and a manager bound to its own clock.
class PlistBackupManagerTest : public ::testing::Test {
  protected:
    // 2026-03-05T14:07:09.5Z
    ManualClock clock{Clock::WallTime(std::chrono::milliseconds(1772719629500))};
    quorvane::testing::TempDir dir;
    // Two levels below the temporary directory, so the first backup must create the directories.
    fs::path backupsDir = dir / "container/bookmarks-backups";
    // Declared after clock and backupsDir: members are initialised in declaration order, so both
    // are ready when the manager is built.
    PlistBackupManager manager{backupsDir, clock};
    fs::path source = dir / "Bookmarks.plist";

    void writeSource(std::string_view content) { dir.write("Bookmarks.plist", content); }

    // A file in the backups directory whose modification time lies `age` before the clock.
    fs::path backupAged(const std::string& name, std::chrono::seconds age) {
        // The file's content is its own name, and its mtime is set to the clock minus age. A
        // negative age dates it ahead of now.
        fs::create_directories(backupsDir);
        fs::path path = backupsDir / name;
        dir.write("container/bookmarks-backups/" + name, name);
        setModified(path, clock.now() - age);
        return path;
    }
    // A backup of `size` bytes that takes no disk space (a sparse file).
    fs::path largeBackupAged(const std::string& name, std::uint64_t size, std::chrono::seconds age) {
        fs::path path = backupAged(name, age);
        // Growing the file with truncate leaves a hole, so a 150 MB backup uses no real disk
        // space. truncate also updates the mtime, so the date is set again afterwards.
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        setModified(path, clock.now() - age);
        return path;
    }
    static void setModified(const fs::path& path, Clock::WallTime time) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
        // UTIME_OMIT leaves the access time alone. For example, 1772719629500 ms splits into
        // 1772719629 s and 500000000 ns.
        struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
        // AT_SYMLINK_NOFOLLOW dates a symlink itself rather than its target.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (const auto& path : manager.listBackups()) {
            names.push_back(path.filename().string());
        }
        return names;
    }
    static unsigned mode(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // Masks to the permission bits, including setuid, setgid and sticky, so 0600 compares
        // exactly.
        return info.st_mode & 07777;
    }
    // Returns the case of a thrown PlistBackupError and records a test failure when the call
    // returns normally. Other exception types propagate.
    static PlistBackupError::Case errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const PlistBackupError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no PlistBackupError";
        return PlistBackupError::Case::containerUnavailable;
    }
};

}  // namespace

TEST_F(PlistBackupManagerTest, BackupIsNamedByTimeAndContentAndHoldsTheBytes) {
    writeSource("first content");
    fs::path backup = manager.createBackup(source);
    // The name drops the clock's half second and writes the time with dashes instead of colons, so
    // the name is valid on file systems that forbid colons.
    const std::string hash = PlistBackupManager::shortContentHash("first content");
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(backup, backupsDir / ("Bookmarks-2026-03-05T14-07-09Z-" + hash + ".plist"));
    EXPECT_EQ(dir.read("container/bookmarks-backups/" + backup.filename().string()), "first content");
    // Backups hold the user's bookmarks: private directory, private files.
    EXPECT_EQ(mode(backupsDir), 0700u);
    EXPECT_EQ(mode(backup), 0600u);
    EXPECT_EQ(PlistBackupManager::shortContentHash(""), "e3b0c44298fc1c14");
}

TEST_F(PlistBackupManagerTest, KnownContentCountsOnlyForTheBytesItWasTakenOf) {
    writeSource("current");
    const std::string hash = PlistBackupManager::shortContentHash("current");
    // No backups directory yet: no draft, the backup is written as usual.
    EXPECT_EQ(
        manager.createBackup(source, {"current", hash, manager.draftBackup("current")}).filename().string(),
        "Bookmarks-2026-03-05T14-07-09Z-" + hash + ".plist");

    // The file changed since the caller read it: the backup holds and is named
    // by what it holds now, and the draft of the old bytes is gone.
    writeSource("newer");
    // The known bytes, their hash and a draft made from them are passed. Since the file now holds
    // "newer", the backup is taken from what was read and named by that content's hash.
    fs::path backup = manager.createBackup(source, {"current", hash, manager.draftBackup("current")});
    EXPECT_EQ(backup.filename().string(),
              "Bookmarks-2026-03-05T14-07-09Z-" + PlistBackupManager::shortContentHash("newer") + ".plist");
    EXPECT_EQ(dir.read("container/bookmarks-backups/" + backup.filename().string()), "newer");

    // Unchanged: the draft becomes the backup.
    writeSource("third");
    const std::string third = PlistBackupManager::shortContentHash("third");
    // When the file still holds the known bytes, the draft becomes the backup, under the usual
    // name and with mode 0600.
    backup = manager.createBackup(source, {"third", third, manager.draftBackup("third")});
    EXPECT_EQ(backup.filename().string(), "Bookmarks-2026-03-05T14-07-09Z-" + third + ".plist");
    EXPECT_EQ(dir.read("container/bookmarks-backups/" + backup.filename().string()), "third");
    EXPECT_EQ(mode(backup), 0600u);
    // Nothing else is left in the directory, hidden or not; an unused draft is removed.
    { auto unused = manager.draftBackup("unused"); }
    // Exactly three entries remain, one per backup above. Neither the used drafts nor the dropped
    // "unused" draft leaves a file, hidden or not.
    EXPECT_EQ(std::distance(fs::directory_iterator(backupsDir), fs::directory_iterator()), 3);
}

// The caller learns whether the backup holds the bytes it knows, and which
// version of the file the backup's read opened, to tell later whether the
// file is still that one.
TEST_F(PlistBackupManagerTest, ABackupSaysWhatItsReadFound) {
    writeSource("current");
    const std::string hash = PlistBackupManager::shortContentHash("current");
    PlistBackupManager::SourceRead read;
    // The optional last argument receives what the backup's read found. Here no draft is passed.
    manager.createBackup(source, {"current", hash, {}}, &read);
    EXPECT_TRUE(read.heldKnownBytes);
    EXPECT_EQ(fileSignature(source), read.signature);

    writeSource("newer");
    // After the source changes, the read no longer holds the known bytes. The signature still
    // matches the file as it is now.
    manager.createBackup(source, {"current", hash, {}}, &read);
    EXPECT_FALSE(read.heldKnownBytes);
    EXPECT_EQ(fileSignature(source), read.signature);
}

TEST_F(PlistBackupManagerTest, SameContentReusesItsBackupAndMakesItNewest) {
    writeSource("A");
    fs::path first = manager.createBackup(source);
    // Backups are dated by the file system's clock, so tests set each mtime to the test clock to
    // make the ranking predictable.
    setModified(first, clock.now());  // the file system's clock is not the test's
    clock.advance(10s);
    writeSource("B");
    fs::path second = manager.createBackup(source);
    setModified(second, clock.now());
    EXPECT_EQ(listedNames().front(), second.filename().string());

    clock.advance(10s);
    writeSource("A");
    // Equal content returns the existing path rather than writing a copy. Its mtime is refreshed,
    // so it now lists ahead of the second backup.
    EXPECT_EQ(manager.createBackup(source), first);
    EXPECT_EQ(manager.listBackups(), (std::vector<fs::path>{first, second}));
}

TEST_F(PlistBackupManagerTest, DifferentContentsInTheSameSecondAndTheCollisionName) {
    writeSource("A");
    fs::path a = manager.createBackup(source);
    writeSource("B");
    fs::path b = manager.createBackup(source);
    EXPECT_NE(a, b);
    // The first 31 characters cover "Bookmarks-", the timestamp and the dash after it, so the two
    // names differ only in their hashes.
    EXPECT_EQ(a.filename().string().substr(0, 31), b.filename().string().substr(0, 31));

    // Something that is not a backup file occupies exactly the computed name.
    writeSource("C");
    const std::string name = "Bookmarks-2026-03-05T14-07-09Z-" + PlistBackupManager::shortContentHash("C");
    // A directory occupies the exact name the backup would take.
    fs::create_directory(backupsDir / (name + ".plist"));
    fs::path c = manager.createBackup(source);
    // The fallback name appends the clock in nanoseconds since the epoch: 1772719629500 ms becomes
    // 1772719629500000000.
    EXPECT_EQ(c, backupsDir / (name + "-1772719629500000000.plist"));
    EXPECT_EQ(dir.read("container/bookmarks-backups/" + c.filename().string()), "C");
}

TEST_F(PlistBackupManagerTest, CreationFailures) {
    // With no container directory, the backup fails before the source is read.
    EXPECT_EQ(errorOf([&] { PlistBackupManager(std::nullopt, clock).createBackup(source); }),
              PlistBackupError::Case::containerUnavailable);
    // The source has not been written yet, so it cannot be read.
    EXPECT_EQ(errorOf([&] { manager.createBackup(source); }), PlistBackupError::Case::sourceUnreadable);
    try {
        manager.createBackup(source);
    } catch (const PlistBackupError& error) {
        // The description names the case and quotes the source path.
        EXPECT_EQ(error.caseDescription(), "sourceUnreadable(path: \"" + source.string() + "\")");
    }
    // A directory in the source's place is also unreadable.
    fs::create_directory(source);
    EXPECT_EQ(errorOf([&] { manager.createBackup(source); }), PlistBackupError::Case::sourceUnreadable);

    dir.write("occupied", "a file where the directory belongs");
    writeSource("x");
    fs::remove(source);
    writeSource("x");
    // A regular file where the backups directory belongs makes creating that directory fail.
    EXPECT_EQ(errorOf([&] { PlistBackupManager(dir / "occupied", clock).createBackup(source); }),
              PlistBackupError::Case::directoryCreationFailed);

    // ENOSPC at the write point makes the backup itself fail, reported as backupFailed.
    FaultInjection::setHook([](std::string_view point) { return point == "plistBackup.write" ? ENOSPC : 0; });
    EXPECT_EQ(errorOf([&] { manager.createBackup(source); }), PlistBackupError::Case::backupFailed);
    FaultInjection::clearHook();
}

TEST_F(PlistBackupManagerTest, ListingKeepsBackupsNewestFirst) {
    // Only names starting with "Bookmarks-" and ending in lower-case ".plist" are listed. This
    // excludes "Bookmarks-x.PLIST", "Other-x.plist" and the hidden dotfile.
    backupAged("Bookmarks-old.plist", 100s);
    backupAged("Bookmarks-new.plist", 1s);
    backupAged("Bookmarks-x.PLIST", 1s);
    backupAged("Other-x.plist", 1s);
    fs::create_symlink(backupsDir / "gone", backupsDir / "Bookmarks-dangling.plist");
    dir.write("container/bookmarks-backups/.Bookmarks-hidden.plist", "h");
    // A dangling link is still listed, but last, since it has no readable date to rank by.
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Bookmarks-new.plist", "Bookmarks-old.plist",
                                                       "Bookmarks-dangling.plist"}));
    // A missing container or a missing backups directory lists nothing rather than throwing.
    EXPECT_TRUE(PlistBackupManager(std::nullopt, clock).listBackups().empty());
    EXPECT_TRUE(PlistBackupManager(dir / "nothing", clock).listBackups().empty());
}

TEST_F(PlistBackupManagerTest, PruningTable) {
    using Ages = std::vector<std::chrono::seconds>;
    struct Case {
        const char* name;
        std::int64_t floor;
        Ages ages;  // newest first
        std::vector<bool> kept;
    };
    // 604800 seconds is seven days.
    const auto week = std::chrono::seconds(604800);
    // series returns count-1 ages starting at first and one second apart, then last. For example,
    // series(31, 1s, week) gives 1s…30s followed by exactly seven days.
    auto series = [](std::size_t count, std::chrono::seconds first, std::chrono::seconds last) {
        Ages ages;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            ages.push_back(first + std::chrono::seconds(i));
        }
        ages.push_back(last);
        return ages;
    };
    std::vector<bool> allButLast(31, true);
    allButLast.back() = false;
    // With floor 30, only backups ranked 31st or later may go. Such a backup goes at exactly seven
    // days old but stays one second younger. Thirty backups never exceed the floor, whatever their
    // age, and floor 0 still keeps the newest.
    const Case cases[] = {
        {"31 backups, the oldest exactly 7 days old", 30, series(31, 1s, week), allButLast},
        {"31 backups, the oldest just under 7 days old", 30, series(31, 1s, week - 1s),
         std::vector<bool>(31, true)},
        {"30 backups all older than 7 days", 30, series(30, week * 2, week * 3), std::vector<bool>(30, true)},
        {"floor 0 keeps the newest whatever its age",
         0,
         {week * 3, week * 4, week * 5},
         {true, false, false}},
        {"floor 2", 2, {1s, 2s, week, week * 2}, {true, true, false, false}},
    };
    for (const Case& c : cases) {
        fs::remove_all(backupsDir);
        std::vector<fs::path> paths;
        for (std::size_t i = 0; i < c.ages.size(); ++i) {
            paths.push_back(backupAged("Bookmarks-" + std::to_string(100 + i) + ".plist", c.ages[i]));
        }
        // The floor is a public field, set anew for each case.
        manager.minBackupFloor = c.floor;
        // No size is given here, and these files are tiny, so only the age rule prunes.
        manager.pruneBackups();
        std::vector<bool> kept;
        for (const auto& path : paths) {
            kept.push_back(fs::exists(path));
        }
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// Young backups beyond the floor go, oldest first, while all of them take
// more than 1 GiB or 20 times the bookmarks file, whichever is more.
TEST_F(PlistBackupManagerTest, PruningBySizeTable) {
    // Twelve backups of 150 MB make 1.8 GB. The bound is the larger of 1 GiB (1073741824 bytes)
    // and 20 times the bookmarks file.
    constexpr std::uint64_t kLarge = 150'000'000;
    struct Case {
        const char* name;
        std::int64_t floor;
        std::uint64_t currentFileBytes;
        std::size_t kept;  // the newest this many stay
    } cases[] = {
        {"1.8 GB over the 1 GiB bound", 1, 0, 7},
        {"a small bookmarks file leaves the bound at 1 GiB", 1, 1'000'000, 7},
        {"20 times a 60 MiB file raises the bound to 1.17 GiB", 1, 60 << 20, 8},
        {"20 times a 100 MB file raises the bound to 2 GB", 1, 100'000'000, 12},
        {"the floor keeps them all", 30, 0, 12},
        {"the floor keeps the newest 10", 10, 0, 10},
    };
    for (const Case& c : cases) {
        fs::remove_all(backupsDir);
        std::vector<fs::path> paths;  // newest first
        for (int i = 0; i < 12; ++i) {
            // Ages run from one hour to one hour and eleven minutes, far from the age limit, so
            // only the size rule applies. Index 0 is the newest.
            paths.push_back(largeBackupAged("Bookmarks-" + std::to_string(100 + i) + ".plist", kLarge,
                                            std::chrono::hours(1) + std::chrono::minutes(i)));
        }
        manager.minBackupFloor = c.floor;
        manager.pruneBackups(c.currentFileBytes);
        std::vector<bool> kept;
        for (const auto& path : paths) {
            kept.push_back(fs::exists(path));
        }
        std::vector<bool> expected(paths.size(), false);
        std::fill_n(expected.begin(), c.kept, true);
        EXPECT_EQ(kept, expected) << c.name;
    }
}

// A clock set back leaves backups dated ahead of now. The backup a write has
// just made stays whatever the others' dates say, and those dated far ahead
// rank below every believably dated one: under the size bound they go first,
// and the age rule never finds them old enough. A file system whose clock
// runs a little fast dates its backups a little ahead: they rank by their
// dates, so the newest stay.
TEST_F(PlistBackupManagerTest, AWritesOwnBackupStaysAndThoseDatedAheadRankBelowTheRest) {
    // Bytes in one MiB, the unit for the group sizes.
    constexpr std::uint64_t kMiB = 1 << 20;
    const auto day = std::chrono::seconds(86400);
    const auto year = day * 365;
    // Backups dated more than this far ahead of now rank below every believably dated backup.
    const auto margin = PlistBackupManager::kBelievablyAhead;
    EXPECT_EQ(margin, std::chrono::hours(2));
    struct Group {
        const char* name;
        int count;
        std::uint64_t size;
        std::chrono::seconds dated;       // the newest's date from now: ahead > 0, behind < 0
        int kept;                         // the newest this many of the group stay
        std::chrono::seconds step = 60s;  // each next one of the group is dated this much earlier
    };
    // 35 backups of 40 MiB one to two days old beside 3 new ones: 1.5 GiB,
    // over the 1 GiB bound, so all beyond the floor of 30 go, the oldest first.
    auto threeNewBesideDaysOld = [&](std::chrono::seconds dated, int newKept, int oldKept) {
        // The three new backups are dated one second apart. The 35 older ones start a day back and
        // step 40 minutes earlier each, reaching about two days. With the write's own backup, 38 ×
        // 40 MiB is about 1.5 GiB, so pruning stops at the floor: the own backup, 3 new and 26 old
        // stay. When the new ones rank below, the own backup and 29 old stay.
        return std::vector<Group>{{"new", 3, 40 * kMiB, dated, newKept, 1s},
                                  {"days", 35, 40 * kMiB, -day, oldKept, 40min}};
    };
    struct Case {
        const char* name;
        std::chrono::seconds ownDated;  // the write's own backup's date from now
        bool named;                     // pruned as after the write that made it
        std::vector<Group> groups;
    };
    // With the default floor of 30 and the write's own backup counted, 30 ahead backups of 40 MiB
    // (1200 MiB) lose their oldest one. In the size case, own plus 5 hour-old plus 30 ahead is 36,
    // so six of the ahead backups go. In the age case, only the eight-day backup is old enough.
    // The last case ranks own, 31 new and the week-old backup; two new ones beyond the floor stay
    // as not old, and only the week-old backup goes.
    const Case cases[] = {
        {"30 of 40 MiB a year ahead", 0s, true, {{"ahead", 30, 40 * kMiB, year, 29}}},
        {"30 of 1 MiB a year ahead", 0s, true, {{"ahead", 30, kMiB, year, 30}}},
        {"the size bound takes those dated ahead before older ones",
         0s,
         true,
         {{"hour", 5, 40 * kMiB, -3600s, 5}, {"ahead", 30, 40 * kMiB, year, 24}}},
        {"the age rule never finds a backup dated ahead old enough",
         0s,
         true,
         {{"young", 29, 1024, -60s, 29}, {"week", 1, 1024, -8 * day, 0}, {"ahead", 3, 1024, year, 3}}},
        {"the own backup's date is old (its refresh failed)",
         -30 * day,
         true,
         {{"young", 30, 1024, -60s, 30}}},
        {"the own backup is dated ahead (the file system's clock is)",
         2 * year,
         true,
         {{"ahead", 30, 40 * kMiB, year, 29}}},
        {"unnamed, a backup dated now still outranks those dated ahead",
         0s,
         false,
         {{"ahead", 30, 40 * kMiB, year, 29}}},
        {"the newest dated 6 s ahead stay", 0s, true, threeNewBesideDaysOld(6s, 3, 26)},
        {"the newest dated 90 s ahead stay", 0s, true, threeNewBesideDaysOld(90s, 3, 26)},
        {"the newest dated 59 min ahead stay", 0s, true, threeNewBesideDaysOld(59min, 3, 26)},
        {"the newest dated an hour and a minute ahead (a server an hour off) stay", 0s, true,
         threeNewBesideDaysOld(61min, 3, 26)},
        {"the newest dated just within the margin stay", 0s, true, threeNewBesideDaysOld(margin, 3, 26)},
        {"just beyond the margin, they rank below", 0s, true, threeNewBesideDaysOld(margin + 3s, 0, 29)},
        {"the own backup dated 6 s ahead too", 6s, true, threeNewBesideDaysOld(5s, 3, 26)},
        {"unnamed, the newest dated 6 s ahead stay", 0s, false, threeNewBesideDaysOld(6s, 3, 26)},
        {"beyond the floor, a backup dated a little ahead is not old",
         0s,
         true,
         {{"new", 31, 1024, 59min, 31}, {"week", 1, 1024, -8 * day, 0}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(backupsDir);
        writeSource(std::string("before ") + c.name);
        const fs::path own = manager.createBackup(source);
        // The own backup is dated per case, including 30 days back or two years ahead, to show
        // that being named keeps it regardless of its date.
        setModified(own, clock.now() + c.ownDated);
        std::vector<std::pair<fs::path, bool>> expected;  // each backup and whether it stays
        for (const Group& g : c.groups) {
            for (int i = 0; i < g.count; ++i) {
                // The age passed is -(dated - step·i). For example, a group dated a year ahead
                // with a 60 s step puts its third member (i = 2) a year minus 120 s ahead. A group
                // dated -day puts it a day plus 2·step back.
                const fs::path path = largeBackupAged(
                    "Bookmarks-" + std::string(g.name) + "-" + std::to_string(100 + i) + ".plist", g.size,
                    -(g.dated - g.step * i));
                expected.emplace_back(path, i < g.kept);
            }
        }
        // A current size of 0 leaves the bound at 1 GiB. An empty path means no backup is named as
        // the write's own.
        manager.pruneBackups(0, c.named ? own : fs::path());
        // Reading the own backup's content shows it still exists and is unchanged.
        EXPECT_EQ(dir.read("container/bookmarks-backups/" + own.filename().string()),
                  std::string("before ") + c.name)
            << c.name;
        for (const auto& [path, stays] : expected) {
            EXPECT_EQ(fs::exists(path), stays) << c.name << ": " << path.filename();
        }
    }
}

TEST_F(PlistBackupManagerTest, UnreadableDateSortsLastAndIsPruned) {
    // Floor 1: the newest stays by count, and the others go only if old.
    manager.minBackupFloor = 1;
    backupAged("Bookmarks-a.plist", 1s);
    backupAged("Bookmarks-b.plist", 2s);
    fs::create_symlink(backupsDir / "gone", backupsDir / "Bookmarks-dangling.plist");
    // The dangling link has no readable date, so it sorts last, counts as old and is removed. The
    // two young files stay.
    manager.pruneBackups();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Bookmarks-a.plist", "Bookmarks-b.plist"}));
    EXPECT_FALSE(fs::is_symlink(backupsDir / "Bookmarks-dangling.plist"));
}

TEST_F(PlistBackupManagerTest, RestoreReplacesOrCopies) {
    dir.write("backup.plist", "saved");
    fs::create_directories(dir / "Safari");
    const fs::path target = dir / "Safari/Bookmarks.plist";
    // The target does not exist yet, so restore creates it from the backup.
    PlistBackupManager::restore(dir / "backup.plist", target);
    EXPECT_EQ(dir.read("Safari/Bookmarks.plist"), "saved");

    dir.write("Safari/Bookmarks.plist", "broken");
    fs::permissions(target, fs::perms(0640));
    dir.write("backup.plist", "saved again");
    PlistBackupManager::restore(dir / "backup.plist", target);
    EXPECT_EQ(dir.read("Safari/Bookmarks.plist"), "saved again");
    // Replacing an existing target keeps its mode, 0640 here, rather than taking the backup's.
    EXPECT_EQ(mode(target), 0640u);
    // Only the restored file remains in the directory, with no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Safari"), fs::directory_iterator()), 1);

    // EIO at the replace step fails the restore. The target keeps its old bytes, and nothing extra
    // is left in the directory.
    FaultInjection::setHook([](std::string_view point) { return point == "plistRestore.replace" ? EIO : 0; });
    dir.write("Safari/Bookmarks.plist", "broken");
    EXPECT_EQ(errorOf([&] { PlistBackupManager::restore(dir / "backup.plist", target); }),
              PlistBackupError::Case::restoreFailed);
    FaultInjection::clearHook();
    EXPECT_EQ(dir.read("Safari/Bookmarks.plist"), "broken");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Safari"), fs::directory_iterator()), 1);
    // A missing backup also fails as restoreFailed.
    EXPECT_EQ(errorOf([&] { PlistBackupManager::restore(dir / "missing.plist", target); }),
              PlistBackupError::Case::restoreFailed);
}

TEST_F(PlistBackupManagerTest, RefreshFailureIsLoggedAndTheBackupStillUsed) {
    writeSource("A");
    fs::path first = manager.createBackup(source);
    LogCapture capture;
    // EPERM at the refresh step makes updating the reused backup's mtime fail.
    FaultInjection::setHook(
        [](std::string_view point) { return point == "plistBackup.refresh" ? EPERM : 0; });
    // The equal-content backup is still returned despite the failed refresh.
    EXPECT_EQ(manager.createBackup(source), first);
    FaultInjection::clearHook();
    // The log line names the backup's file name, followed by the error text.
    EXPECT_TRUE(
        capture.contains("PlistBackupManager: mtime refresh failed for " + first.filename().string() + ": "));
}
