/*
 * Checks the platform file layer: atomic writes, bounded reads, reads of an opened file as it was,
 * log appending, and coordination through lock sidecars in a .coordination directory. It also
 * checks bounded derived file names with their SHA-256 digest, setting damaged files aside, and
 * making private directories. Faults are injected through FaultInjection's hook. The hook receives
 * a point name and returns an errno to fail that step, or 0 to let it run; each test that sets the
 * hook clears it. Every test works inside its own TempDir.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileCoordinator.hpp"
#include "Platform/FileNames.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Platform/SetAside.hpp"
#include "Platform/UnicodeTranscoding.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// Returns the permission bits of path, set-id and sticky bits included. A failed stat leaves the
// zeroed struct, so the result is then 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(AtomicFile, WritesNewFilePrivatelyAndKeepsAnExistingMode) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "new.json", "{}"));
    EXPECT_EQ(dir.read("new.json"), "{}");
    // A file that did not exist gets 0600, so only its owner can read and write it.
    EXPECT_EQ(modeOf(dir / "new.json"), 0600u);

    dir.write("shared.json", "old");
    chmod((dir / "shared.json").c_str(), 0644);
    ASSERT_TRUE(writeFileAtomically(dir / "shared.json", "new"));
    EXPECT_EQ(dir.read("shared.json"), "new");
    // The replacement keeps the 0644 of the file it replaced.
    EXPECT_EQ(modeOf(dir / "shared.json"), 0644u);
}

TEST(AtomicFile, FailureLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    // A non-empty directory stands at the target's name, so the final step cannot put the new file
    // there.
    std::filesystem::create_directories(dir / "target.json" / "inside");
    std::string error;
    EXPECT_FALSE(writeFileAtomically(dir / "target.json", "data", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target.json"));
    // The only entry left must be the target, so no temporary file survived the failure.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "target.json");
    }
}

TEST(AtomicFile, InjectedFaultsAtEachStepKeepTheOldContent) {
    for (const char* point :
         {"atomicWrite.create", "atomicWrite.write", "atomicWrite.fsync", "atomicWrite.rename"}) {
        TempDir dir;
        dir.write("doc.json", "old");
        // The hook fails only the current step, with EIO, and lets every other step through.
        FaultInjection::setHook([point](std::string_view p) { return p == point ? EIO : 0; });
        // This is EXPECT rather than ASSERT, so the hook is cleared even when the check fails.
        EXPECT_FALSE(writeFileAtomically(dir / "doc.json", "new")) << point;
        FaultInjection::clearHook();
        EXPECT_EQ(dir.read("doc.json"), "old") << point;
        // Exactly one entry remains, so the failed write left no temporary file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << point;
    }
}

TEST(AtomicFile, ReadWholeFileReportsWhy) {
    TempDir dir;
    int error = 0;
    EXPECT_FALSE(readWholeFile(dir / "missing", &error));
    EXPECT_EQ(error, ENOENT);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(readWholeFile(dir / "folder", &error));
    EXPECT_EQ(error, EISDIR);
    dir.write("empty", "");
    // An empty file reads as an empty string, not as a failure.
    EXPECT_EQ(readWholeFile(dir / "empty"), "");
}

TEST(AtomicFile, ReadsOnlyRegularFilesAndNeverWaitsOrRunsOn) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero never ends, so a read that followed this link would run on without limit.
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
    dir.write("eleven", "0123456789a");
    struct Case {
        const char* name;
        std::size_t limit;
        int error;
    } cases[] = {
        {"fifo", kMaxContainerFileBytes, EINVAL},
        {"fifo-link", kMaxContainerFileBytes, EINVAL},
        {"zero", kMaxContainerFileBytes, EINVAL},
        {"eleven", 10, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A read that waits for a writer is released by one, so the test
        // fails rather than hangs on a blocking read.
        auto read = std::async(std::launch::async, [&] {
            int error = 0;
            bool same = false;
            // Both readers must refuse each case with the case's error; the same flag is not
            // checked here.
            const bool plain = !readWholeFile(dir / c.name, &error, c.limit).has_value() && error == c.error;
            error = 0;
            const bool compared =
                !readWholeFileUnlessSame(dir / c.name, "x", same, &error, c.limit).has_value() &&
                error == c.error;
            return plain && compared;
        });
        // Two seconds is the bound before the read counts as having waited.
        if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waited";
            // Opening the fifo for writing releases a reader blocked on it, and closing at once
            // lets that reader see the end, so get below returns.
            const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
            ::close(writer);
        }
        EXPECT_TRUE(read.get());
    }
    // The limit is inclusive: with 11, the 11-byte file that failed at 10 is read in full.
    EXPECT_EQ(readWholeFile(dir / "eleven", nullptr, 11), "0123456789a");
}

// A reader that comes back for some bytes later gets them from the version
// it opened, and learns when that version no longer has them.
TEST(AtomicFile, AnOpenedFileIsReadInPiecesAndAtOffsetsAsItWasOpened) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "doc", "0123456789"));
    auto file = ReadableFile::open(dir / "doc");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(file->signature(), fileSignature(dir / "doc"));
    char piece[4];
    EXPECT_EQ(file->read(piece, sizeof piece), 4);
    EXPECT_EQ(std::string(piece, 4), "0123");

    // Replaces the file while the opened one keeps reading the bytes it opened.
    ASSERT_TRUE(writeFileAtomically(dir / "doc", "abcdefghijklmnop"));
    EXPECT_NE(file->signature(), fileSignature(dir / "doc"));
    std::string bytes;
    // readAt reads the old version and leaves the running position at 4, as the next read shows.
    EXPECT_TRUE(file->readAt(6, 4, bytes));
    EXPECT_EQ(bytes, "6789");
    EXPECT_EQ(file->read(piece, sizeof piece), 4);
    EXPECT_EQ(std::string(piece, 4), "4567");
    // Only 2 bytes lie from offset 8 in the 10-byte version, so a 4-byte read there fails, as does
    // any read past the end.
    EXPECT_FALSE(file->readAt(8, 4, bytes));
    EXPECT_FALSE(file->readAt(20, 1, bytes));

    int error = 0;
    // The current file is 16 bytes, over the limit of 15.
    EXPECT_FALSE(ReadableFile::open(dir / "doc", &error, 15));
    EXPECT_EQ(error, EFBIG);
}

TEST(AtomicFile, LogsAreNeverAppendedToThroughALinkOrToAFifo) {
    TempDir dir;
    dir.write("victim", "precious");
    std::filesystem::create_symlink(dir / "victim", dir / "log");
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Neither value of the second argument lets the link be followed to the victim.
    EXPECT_LT(openForAppending(dir / "log", false), 0);
    EXPECT_LT(openForAppending(dir / "log", true), 0);
    // With true, a dangling link is still refused, and its target must not be created.
    EXPECT_LT(openForAppending(dir / "dangling", true), 0);
    EXPECT_LT(openForAppending(dir / "fifo", true), 0);
    EXPECT_EQ(dir.read("victim"), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // With true, a path with nothing at it opens, so the refusals above come from the link or the
    // fifo and not from a missing file.
    const int fd = openForAppending(dir / "new.log", true);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(AtomicFile, ReadUnlessSameCopiesOnlyAChangedFile) {
    // Five 64 KiB read chunks and a part of a sixth.
    const std::size_t chunk = 64 * 1024;
    // The known text is 5 × 65,536 + 1,234 = 328,914 bytes.
    std::string known(5 * chunk + 1234, 'k');
    // A letter every 97 bytes makes the chunks differ from one another, so comparing against a
    // wrongly placed chunk would fail too.
    for (std::size_t i = 0; i < known.size(); i += 97) {
        known[i] = static_cast<char>('a' + i % 26);
    }
    const auto changedAt = [&](std::size_t index) {
        std::string changed = known;
        changed[index] ^= 1;
        return changed;
    };
    struct Case {
        const char* name;
        std::string_view known;
        std::optional<std::string> file;  // Nothing: no file at all.
        bool same;
    };
    // The "middle" case flips byte 2 × 65,536 + 4,321 = 135,393, which lies inside the third
    // chunk.
    const Case cases[] = {
        {"same bytes", known, known, true},
        {"first byte", known, changedAt(0), false},
        {"start of the second chunk", known, changedAt(chunk), false},
        {"middle of a later chunk", known, changedAt(2 * chunk + 4321), false},
        {"last byte", known, changedAt(known.size() - 1), false},
        {"longer", known, known + "+", false},
        {"shorter", known, known.substr(0, known.size() - 1), false},
        {"shorter by whole chunks", known, known.substr(0, 2 * chunk), false},
        {"empty file, empty known", "", "", true},
        {"empty file", known, "", false},
        {"empty known", "", known, false},
        {"missing file", known, std::nullopt, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "doc");
        if (c.file) {
            dir.write("doc", *c.file);
        }
        // Starts opposite to the expected answer, so the call must set it either way.
        bool same = !c.same;
        const auto result = readWholeFileUnlessSame(dir / "doc", c.known, same);
        EXPECT_EQ(same, c.same);
        if (!c.file) {
            EXPECT_FALSE(result);
        } else if (c.same) {
            // A match gives back an empty string rather than the bytes.
            EXPECT_EQ(result, std::optional<std::string>(""));
        } else {
            ASSERT_TRUE(result);
            // Compared with == rather than EXPECT_EQ, so a failure prints the sizes instead of
            // some 300 KB of text.
            EXPECT_TRUE(*result == *c.file) << "read " << result->size() << " bytes of " << c.file->size();
        }
    }
    std::filesystem::create_directory(dir / "folder");
    bool same = true;
    int error = 0;
    EXPECT_FALSE(readWholeFileUnlessSame(dir / "folder", "", same, &error));
    // A failed read must clear same, which went in true.
    EXPECT_FALSE(same);
    EXPECT_EQ(error, EISDIR);
}

TEST(FileCoordinator, WritersExcludeEachOtherAcrossThreads) {
    TempDir dir;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads take 50 replacing accesses each; a count above zero on entry means two
        // accesses were inside at once.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                FileCoordinator::coordinate(dir / "doc.json", CoordinationMode::Replacing, [&](const auto&) {
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(overlapped);
    // The lock sidecar named by sidecarPath stays in place after use.
    EXPECT_TRUE(std::filesystem::exists(FileCoordinator::sidecarPath(dir / "doc.json")));
}

TEST(FileCoordinator, NestedAccessNeverDeadlocks) {
    TempDir dir;
    bool innerSame = false;
    bool innerOther = false;
    // The inner calls run on the same thread under the outer lock on a.json. The same document
    // must be entered again without waiting, and another document too.
    ASSERT_TRUE(FileCoordinator::coordinate(dir / "a.json", CoordinationMode::Reading, [&](const auto&) {
        innerSame =
            FileCoordinator::coordinate(dir / "a.json", CoordinationMode::Replacing, [](const auto&) {});
        innerOther =
            FileCoordinator::coordinate(dir / "b.json", CoordinationMode::Replacing, [](const auto&) {});
    }));
    EXPECT_TRUE(innerSame);
    EXPECT_TRUE(innerOther);
}

TEST(FileCoordinator, NoCoordinationDirectoryMeansTheAccessorDoesNotRun) {
    TempDir dir;
    // A plain file takes the name the coordination directory needs.
    dir.write(".coordination", "a file where the directory belongs");
    bool ran = false;
    EXPECT_FALSE(FileCoordinator::coordinate(dir / "doc.json", CoordinationMode::Reading,
                                             [&](const auto&) { ran = true; }));
    EXPECT_FALSE(ran);
}

// The lock a start-up takes to know that no access to a document is under
// way: refused while any access holds it, and never making a sidecar.
TEST(FileCoordinator, ALockTriedWithoutWaitingIsRefusedWhileAnAccessHoldsIt) {
    TempDir dir;
    const std::filesystem::path document = dir / "doc.json";
    const std::filesystem::path sidecar = FileCoordinator::sidecarPath(document);
    int error = 0;
    // No access has made the sidecar yet, so the try fails with ENOENT and must not create it.
    EXPECT_FALSE(FileCoordinator::tryLockForWriting(sidecar, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(sidecar));
    for (CoordinationMode mode : {CoordinationMode::Reading, CoordinationMode::Replacing}) {
        ASSERT_TRUE(FileCoordinator::coordinate(document, mode, [&](const auto&) {
            error = 0;
            // Under either mode of access the try is refused with EWOULDBLOCK rather than left
            // waiting.
            EXPECT_FALSE(FileCoordinator::tryLockForWriting(sidecar, &error));
            EXPECT_EQ(error, EWOULDBLOCK);
        }));
    }
    auto held = FileCoordinator::tryLockForWriting(sidecar);
    ASSERT_TRUE(held);
    // A second try from the same process is refused while the first lock is held.
    EXPECT_FALSE(FileCoordinator::tryLockForWriting(sidecar));
    held.reset();
    EXPECT_TRUE(FileCoordinator::tryLockForWriting(sidecar));
}

TEST(FileNames, DerivedNamesStayWithinTheLongestName) {
    // Three-byte characters after a few ASCII ones: a cut may fall inside one.
    auto name = [](std::size_t n) {
        std::string text(n % 3, 'd');
        while (text.size() < n) {
            text += "\u6f22";
        }
        return text;
    };
    for (std::size_t length : {1, 239, 240, 241, 250, 251, 254, 255}) {
        SCOPED_TRACE(length);
        const std::string original = name(length);
        ASSERT_EQ(original.size(), length);
        // The prefix and suffix take 8 + 7 = 15 bytes, so a 240-byte name still fits within 255.
        // ".lock" takes 5, leaving room for 250.
        const std::string temporary = boundedDerivedName(".qv-tmp-", original, "-XXXXXX");
        const std::string sidecar = boundedDerivedName("", original, ".lock");
        EXPECT_LE(temporary.size(), kMaxFileNameBytes);
        EXPECT_LE(sidecar.size(), kMaxFileNameBytes);
        EXPECT_TRUE(temporary.starts_with(".qv-tmp-") && temporary.ends_with("-XXXXXX"));
        EXPECT_TRUE(sidecar.ends_with(".lock"));
        // Unchanged where the plain form fits; otherwise the start of the name stays.
        EXPECT_EQ(temporary == ".qv-tmp-" + original + "-XXXXXX", length <= 240);
        EXPECT_EQ(sidecar == original + ".lock", length <= 250);
        // Even a shortened name keeps at least the first 100 bytes of the original.
        EXPECT_TRUE(sidecar.starts_with(original.substr(0, 100)));
        EXPECT_TRUE(isValidUtf8(temporary) && isValidUtf8(sidecar));
        // Each tells what it was derived from: the name, or its digest once shortened.
        const std::string made = temporary.substr(0, temporary.size() - 6) + "Ab12Cd";
        EXPECT_TRUE(isAtomicTemporaryOf(made, original));
        EXPECT_FALSE(isAtomicTemporaryOf(made, original + "x"));
        EXPECT_FALSE(isAtomicTemporaryOf(made + "x", original));
        const std::string digest = sha256Hex(original);
        // A digest is read back only from a shortened name, since a plain one carries the original
        // name itself.
        EXPECT_EQ(atomicTemporaryTargetDigest(made), length <= 240 ? std::nullopt : std::optional(digest));
        EXPECT_EQ(shortenedNameDigest(sidecar, 5), length <= 250 ? std::nullopt : std::optional(digest));
    }
    // Names that share their start still derive names of their own.
    const std::string a = std::string(254, 'a') + "1";
    const std::string b = std::string(254, 'a') + "2";
    EXPECT_NE(boundedDerivedName("", a, ".lock"), boundedDerivedName("", b, ".lock"));
}

// The published SHA-256 test vectors: the digest names files that another
// process must name alike, so it must be SHA-256 exactly.
TEST(FileNames, TheDigestIsSha256) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Failure messages show at most 60 bytes of input, since one input is a million bytes long.
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.substr(0, 60);
    }
}

TEST(FileNames, TheLongestNamesAreWrittenReadAndCoordinated) {
    TempDir dir;
    // The lengths sit at and just past each bound, so some need a shortened temporary name, a
    // shortened sidecar name, or both.
    for (std::size_t length : {240, 241, 250, 251, 255}) {
        const std::filesystem::path file = dir / std::string(length, 'f');
        SCOPED_TRACE(length);
        bool ran = false;
        EXPECT_TRUE(FileCoordinator::coordinate(file, CoordinationMode::Replacing, [&](const auto& path) {
            ran = writeFileAtomically(path, "content");
        }));
        EXPECT_TRUE(ran);
        EXPECT_EQ(readWholeFile(file), "content");
        EXPECT_TRUE(std::filesystem::exists(FileCoordinator::sidecarPath(file)));
    }
    // At 256 bytes the target's own name is over the limit, and the failure must leave no
    // temporary file.
    EXPECT_FALSE(writeFileAtomically(dir / std::string(256, 'f'), "content"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".qv-tmp-")) << entry.path();
    }
}

TEST(FileCoordinator, ALinkOrADirectoryOfOthersForTheLocksIsNotUsed) {
    TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    // .coordination is a link to another directory.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ".coordination");
    bool ran = false;
    EXPECT_FALSE(FileCoordinator::coordinate(dir / "doc.json", CoordinationMode::Replacing,
                                             [&](const auto&) { ran = true; }));
    EXPECT_FALSE(ran);
    // Nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// The names in `dir` that start with `prefix`.
std::set<std::string> namesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

TEST(SetAside, MovesTheFileWithItsCompanionsAndKeepsCopiesAsAsked) {
    TempDir dir;
    dir.write("queue.json", "first");
    auto first = setAsideUnreadable(dir / "queue.json");
    ASSERT_TRUE(first);
    // A copy's name is the original's followed by ".unreadable-" and a part that differs between
    // copies.
    EXPECT_TRUE(first->starts_with("queue.json.unreadable-"));
    EXPECT_EQ(dir.read(*first), "first");
    EXPECT_FALSE(dir.exists("queue.json"));
    dir.write("queue.json", "second");
    auto second = setAsideUnreadable(dir / "queue.json");
    ASSERT_TRUE(second);
    // Unless asked otherwise, every copy stays.
    EXPECT_EQ(namesStartingWith(dir.path(), "queue.json."), (std::set<std::string>{*first, *second}));

    // A database goes with its log; only the last copy is kept, and what
    // stood at an earlier copy's name goes without being followed.
    dir.write("index.db", "damaged");
    dir.write("index.db-wal", "its log");
    // Companions are named by suffix: index.db-wal moves with this first copy, and no -shm exists
    // yet.
    ASSERT_TRUE(setAsideUnreadable(dir / "index.db", nullptr, {"-wal", "-shm"}, true));
    dir.write("elsewhere", "someone's");
    // Plants a link at the name the earlier copy's -shm companion would have, pointing at an
    // unrelated file.
    const std::string earlierLink = *namesStartingWith(dir.path(), "index.db.unreadable-").begin() + "-shm";
    std::filesystem::create_symlink(dir / "elsewhere", dir / earlierLink);
    dir.write("index.db", "damaged again");
    dir.write("index.db-shm", "its shared index");
    auto latest = setAsideUnreadable(dir / "index.db", nullptr, {"-wal", "-shm"}, true);
    ASSERT_TRUE(latest);
    // Only the latest copy and its -shm remain; the earlier copy, its -wal and the planted link
    // are gone.
    EXPECT_EQ(namesStartingWith(dir.path(), "index.db"), (std::set<std::string>{*latest, *latest + "-shm"}));
    EXPECT_EQ(dir.read(*latest), "damaged again");
    EXPECT_EQ(dir.read(*latest + "-shm"), "its shared index");
    EXPECT_EQ(dir.read("elsewhere"), "someone's");
    // Keeping only the last applies to index.db's copies, so both queue.json copies remain.
    EXPECT_EQ(namesStartingWith(dir.path(), "queue.json.").size(), 2u);

    std::string why;
    EXPECT_EQ(setAsideUnreadable(dir / "missing.json", &why), std::nullopt);
    // The reason gives the file's name and then the system's error text.
    EXPECT_EQ(why, "missing.json: No such file or directory");
}

TEST(PrivateDirectory, IsMadeOrTightenedAndOnlyEverOurs) {
    TempDir dir;
    LogCapture log;
    std::string why;
    EXPECT_TRUE(ensurePrivateDirectory(dir / "made", &why));
    std::filesystem::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    // An existing directory that is open to everyone is tightened rather than refused.
    EXPECT_TRUE(ensurePrivateDirectory(dir / "open", &why));
    for (const char* name : {"made", "open"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
    }
    std::filesystem::create_directory_symlink(dir / "made", dir / "link");
    EXPECT_FALSE(ensurePrivateDirectory(dir / "link", &why));
    EXPECT_EQ(why, "it is a link");
    // With followLink true, a link to a private directory is accepted.
    EXPECT_TRUE(ensurePrivateDirectory(dir / "link", &why, /*followLink=*/true));
    dir.write("file", "");
    EXPECT_FALSE(ensurePrivateDirectory(dir / "file", &why));
    EXPECT_EQ(why, "it is not a directory");
    // Demanding an owner other than the real one is refused, and the reason names the real owner.
    EXPECT_FALSE(ensurePrivateDirectory(dir / "made", &why, false, ::geteuid() + 1));
    EXPECT_EQ(why, "it belongs to user " + std::to_string(::geteuid()));
    // Refusals are also logged together with the directory's path.
    EXPECT_TRUE(log.contains("Not using the directory \"" + (dir / "link").string() + "\": it is a link"));
}

// A mode that cannot be set to 0700 is named as it is, whether it opens the
// directory to others (0777) or only takes rights away (0500).
TEST(PrivateDirectory, AModeThatCannotBeChangedIsNamedInTheRefusal) {
    TempDir dir;
    LogCapture log;
    // Every chmod of a private directory fails with EPERM, so neither mode can be changed.
    FaultInjection::setHook(
        [](std::string_view point) { return point == "privateDirectory.chmod" ? EPERM : 0; });
    const std::pair<unsigned, const char*> cases[] = {
        {0500u, "its mode is 0500 and it cannot be made 0700: Operation not permitted"},
        {0777u, "its mode is 0777 and it cannot be made 0700: Operation not permitted"},
    };
    for (const auto& [mode, expected] : cases) {
        const std::string name = "mode-" + std::to_string(mode);
        std::filesystem::create_directory(dir / name);
        ::chmod((dir / name).c_str(), mode);
        std::string why;
        EXPECT_FALSE(ensurePrivateDirectory(dir / name, &why));
        // The refusal writes the mode as four octal digits.
        EXPECT_EQ(why, expected);
        EXPECT_TRUE(log.contains("Not using the directory \"" + (dir / name).string() + "\": " + expected))
            << expected;
        struct stat info {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0);
        // A refused directory keeps the mode it had.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    FaultInjection::clearHook();
    EXPECT_FALSE(log.contains("cannot be made private"));
}

}  // namespace
}  // namespace quorvane
