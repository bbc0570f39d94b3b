/*
 * Exercises the app group manager against a temporary directory: its JSON and raw reads, its
 * writes, and the choice of container directory. Read tests take AppGroupReadStats snapshots
 * before and after each call, because the counters are process-wide and only their differences
 * mean anything. Write tests check the exact bytes written and that refused or failing writes
 * leave the directory as it was. ContainerResolution builds a ContainerEnvironment that points
 * every location into the test's own directory, then checks which directory resolveContainer
 * returns and the permissions it leaves on it. A fault injection hook set by a test must be
 * cleared before the next resolution, or that resolution fails as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

class AppGroupManagerTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, so the temporary directory already exists when the manager is built on
    // its path.
    AppGroupManager manager{dir.path()};
};

// Only a whole, parseable top-level object is accepted; an empty object counts as one, while an
// array, truncated text or a missing file gives no value.
TEST_F(AppGroupManagerTest, ReadJSONNeedsATopLevelObject) {
    dir.write("array.json", "[1,2]");
    dir.write("empty-object.json", "{}");
    dir.write("broken.json", "{\"a\":");
    EXPECT_FALSE(manager.readJSON("array.json"));
    ASSERT_TRUE(manager.readJSON("empty-object.json"));
    EXPECT_TRUE(manager.readJSON("empty-object.json")->empty());
    EXPECT_FALSE(manager.readJSON("broken.json"));
    EXPECT_FALSE(manager.readJSON("missing.json"));
}

TEST_F(AppGroupManagerTest, ReadJSONValueAcceptsFragmentsAndNull) {
    dir.write("string.json", "\"hello\"");
    dir.write("null.json", "null");
    auto text = manager.readJSONValue("string.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->as_string(), "hello");
    auto null = manager.readJSONValue("null.json");
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->is_null());
}

// An empty file is a failed read either way, but only readJSON counts it, as a read of zero bytes.
// `{"a":1}` adds its 7 bytes, and a missing file adds nothing to either counter.
TEST_F(AppGroupManagerTest, EmptyFileCountsOnlyForReadJSON) {
    dir.write("empty.json", "");
    auto before = AppGroupReadStats::snapshot();
    EXPECT_FALSE(manager.readJSONValue("empty.json"));
    auto afterValue = AppGroupReadStats::snapshot();
    EXPECT_EQ(afterValue.readCount, before.readCount);
    EXPECT_FALSE(manager.readJSON("empty.json"));
    auto afterObject = AppGroupReadStats::snapshot();
    EXPECT_EQ(afterObject.readCount, before.readCount + 1);
    EXPECT_EQ(afterObject.bytesRead, before.bytesRead);

    dir.write("five.json", "{\"a\":1}");
    manager.readJSON("five.json");
    EXPECT_EQ(AppGroupReadStats::snapshot().bytesRead, before.bytesRead + 7);
    auto missingBefore = AppGroupReadStats::snapshot();
    manager.readJSON("missing.json");
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, missingBefore.readCount);
}

// The flag decides whether an empty file is counted. Traced: empty without the flag adds 0 reads,
// empty with it adds 1, five.json adds a second read and 7 bytes. A missing file, a name that
// climbs out with "..", and a manager with no container give no value and add no read.
TEST_F(AppGroupManagerTest, ReadDataLoadsAndCountsAsTheJSONReadsDo) {
    dir.write("empty.json", "");
    dir.write("five.json", "{\"a\":1}");
    auto before = AppGroupReadStats::snapshot();
    EXPECT_EQ(manager.readData("empty.json", false), std::optional<std::string>(""));
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount);
    EXPECT_EQ(manager.readData("empty.json", true), std::optional<std::string>(""));
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount + 1);
    EXPECT_EQ(manager.readData("five.json", false), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount + 2);
    EXPECT_EQ(AppGroupReadStats::snapshot().bytesRead, before.bytesRead + 7);
    EXPECT_FALSE(manager.readData("missing.json", true));
    EXPECT_FALSE(manager.readData("../five.json", true));
    EXPECT_FALSE(AppGroupManager(std::nullopt).readData("five.json", true));
    EXPECT_EQ(AppGroupReadStats::snapshot().readCount, before.readCount + 2);
}

TEST_F(AppGroupManagerTest, ReadDataUnlessUnchangedCountsAsReadDataDoes) {
    struct Case {
        const char* name;
        const char* content;  // Null: no file.
        bool countEmpty;
        std::string_view known;
        bool unchanged;
    };
    const Case cases[] = {
        {"unchanged", "{\"a\":1}", false, "{\"a\":1}", true},
        {"changed", "{\"a\":2}", false, "{\"a\":1}", false},
        {"grown", "{\"a\":10}", true, "{\"a\":1}", false},
        {"empty, uncounted", "", false, "", true},
        {"empty, counted", "", true, "", true},
        {"emptied, counted", "", true, "{}", false},
        {"missing", nullptr, true, "{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "doc.json");
        if (c.content != nullptr) {
            dir.write("doc.json", c.content);
        }
        const auto start = AppGroupReadStats::snapshot();
        const auto loaded = manager.readData("doc.json", c.countEmpty);
        const auto middle = AppGroupReadStats::snapshot();
        // Starts at the opposite of the expected answer, so the check below proves the call set
        // it.
        bool unchanged = !c.unchanged;
        const auto result = manager.readDataUnlessUnchanged("doc.json", c.countEmpty, c.known, unchanged);
        const auto end = AppGroupReadStats::snapshot();
        EXPECT_EQ(unchanged, c.unchanged);
        // An unchanged file yields an empty string in place of its text; otherwise the result
        // equals what readData gave.
        EXPECT_EQ(result, c.unchanged ? std::optional<std::string>("") : loaded);
        // Both counters must move by the same amount for both calls, so skipping unchanged text
        // still counts as a full read. For "grown" the known text is 7 bytes and the file holds 8,
        // so the call must still read and return all 8.
        EXPECT_EQ(end.readCount - middle.readCount, middle.readCount - start.readCount);
        EXPECT_EQ(end.bytesRead - middle.bytesRead, middle.bytesRead - start.bytesRead);
    }
}

// The output has no spaces, and the keys come out in the order they were set: z before a.
TEST_F(AppGroupManagerTest, WriteJSONWritesCompactObjectsInKeyOrder) {
    EXPECT_TRUE(manager.writeJSON("empty.json", json::object{}));
    EXPECT_EQ(dir.read("empty.json"), "{}");
    json::object object;
    object["z"] = 1;
    object["a"] = "x";
    EXPECT_TRUE(manager.writeJSON("doc.json", object));
    EXPECT_EQ(dir.read("doc.json"), R"({"z":1,"a":"x"})");
}

TEST_F(AppGroupManagerTest, FailedWriteLeavesOldContentAndPrintsTheLine) {
    // A non-empty directory already at the document's name makes the write fail. Exactly one log
    // line is expected, and the directory must survive untouched.
    std::filesystem::create_directories(dir / "doc.json" / "child");
    LogCapture capture;
    EXPECT_FALSE(manager.writeJSON("doc.json", json::object{{"a", 1}}));
    auto lines = capture.printedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[AppGroupManager] Write failed: ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::filesystem::is_directory(dir / "doc.json" / "child"));
}

TEST_F(AppGroupManagerTest, UnencodableDictionaryTouchesNothing) {
    // NaN has no JSON form, so encoding fails before anything is created, including the
    // ".coordination" entry.
    json::object object{{"n", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_FALSE(manager.writeJSON("doc.json", object));
    EXPECT_FALSE(dir.exists("doc.json"));
    EXPECT_FALSE(dir.exists(".coordination"));
}

TEST_F(AppGroupManagerTest, NamesThatAreNotPlainNamesAreRefused) {
    dir.write("inside.json", "{}");
    std::filesystem::create_directories(dir / "sub");
    // The last name is three bytes with a NUL inside; the sized std::string constructor keeps it
    // from being cut short at the NUL.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("sub/x.json"),
                             std::string("../escape.json"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(manager.writeJSON(name, json::object{})) << name;
        EXPECT_FALSE(manager.readJSON(name)) << name;
        EXPECT_FALSE(manager.readJSONValue(name)) << name;
    }
    // Proves that the "../escape.json" attempt created nothing beside the container.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.json"));
    EXPECT_FALSE(dir.exists("sub/x.json"));
}

TEST(AppGroupManagerNoContainer, EveryOperationFails) {
    AppGroupManager manager(std::nullopt);
    EXPECT_FALSE(manager.readJSON("a.json"));
    EXPECT_FALSE(manager.readJSONValue("a.json"));
    EXPECT_FALSE(manager.writeJSON("a.json", json::object{}));
}

TEST_F(AppGroupManagerTest, ConcurrentWritersAndReadersAcrossProcessesNeverSeeAMix) {
    // Documents big enough that a torn write would show.
    auto document = [](int writer, int round) {
        json::object object;
        object["writer"] = writer;
        object["round"] = round;
        // The payload length and letter both follow from the writer number, so a reader can check
        // that every byte matches the writer field. Writer 2's payload is 22000 letters 'c'.
        object["payload"] = std::string(20000 + writer * 1000, static_cast<char>('a' + writer));
        return object;
    };
    ASSERT_TRUE(manager.writeJSON("shared.json", document(0, 0)));

    // Thread 0 only reads; threads 1 and 2 each write 40 rounds. The parent runs with base 0
    // (writers 1 and 2), the child with base 3 (writers 4 and 5), so the same file is written from
    // two processes at once.
    auto run = [&](int base) {
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                int writer = base + t;
                for (int round = 0; round < 40; ++round) {
                    if (t == 0) {
                        auto read = manager.readJSON("shared.json");
                        if (!read) {
                            bad = true;
                            continue;
                        }
                        auto w = jsonInt(*read, "writer");
                        auto payload = jsonString(*read, "payload");
                        // A missing field, a wrong length, or any byte not matching the writer's
                        // letter means the reader saw parts of two documents.
                        if (!w || !payload || payload->size() != static_cast<size_t>(20000 + *w * 1000) ||
                            payload->find_first_not_of(static_cast<char>('a' + *w)) != std::string::npos) {
                            bad = true;
                        }
                    } else if (!manager.writeJSON("shared.json", document(writer, round))) {
                        bad = true;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        return !bad.load();
    };

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit leaves the child without running exit handlers, so test framework state copied by
        // fork is not torn down twice; the exit code alone reports the result.
        _exit(run(3) ? 0 : 1);
    }
    bool parentOk = run(0);
    int status = 0;
    // The parent waits for the child before judging, so both processes' checks are reported.
    waitpid(child, &status, 0);
    EXPECT_TRUE(parentOk);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class ContainerResolution : public ::testing::Test {
  protected:
    TempDir dir;
    // The fixed process id makes temporary and probe names predictable. The effective user id
    // makes created directories count as ours. Only the temporary directory is created; group and
    // home are left for each test to set up.
    ContainerEnvironment environment() {
        ContainerEnvironment env;
        env.testHost = false;
        env.temporaryDirectory = dir / "tmp";
        env.processId = 4242;
        env.groupContainer = dir / "group";
        env.homeDirectory = dir / "home";
        env.userId = geteuid();
        std::filesystem::create_directories(env.temporaryDirectory);
        return env;
    }
};

TEST_F(ContainerResolution, TestHostUsesItsOwnDirectoryInTheTemporaryDirectory) {
    auto env = environment();
    env.testHost = true;
    auto container = AppGroupManager::resolveContainer(env);
    EXPECT_EQ(container, dir / "tmp" / "quorvane-testhost-4242");
    EXPECT_TRUE(std::filesystem::is_directory(*container));
    EXPECT_FALSE(std::filesystem::exists(dir / "group"));
}

TEST_F(ContainerResolution, TestHostNeverAdoptsADirectoryOthersCanWrite) {
    auto env = environment();
    env.testHost = true;
    // A directory under the expected name that anyone may write is not used; a new name with a
    // suffix is made instead, and it must be mode 0700.
    std::filesystem::path planted = dir / "tmp" / "quorvane-testhost-4242";
    std::filesystem::create_directories(planted);
    chmod(planted.c_str(), 0777);
    auto container = AppGroupManager::resolveContainer(env);
    ASSERT_TRUE(container);
    EXPECT_NE(container, planted);
    EXPECT_EQ(container->filename().string().rfind("quorvane-testhost-4242-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(stat(container->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ContainerResolution, WritableGroupContainerIsUsedAndTheProbeRemoved) {
    auto container = AppGroupManager::resolveContainer(environment());
    ASSERT_EQ(container, dir / "group");
    // The probe written to test the group container must be gone afterwards, and the container
    // must be left private.
    EXPECT_FALSE(std::filesystem::exists(dir / "group" / ".quorvane-probe-4242"));
    struct stat info {};
    ASSERT_EQ(stat(container->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Each deliverable falls back to a directory of its own: what the extension
// queues in its fallback is never seen by an application.
TEST_F(ContainerResolution, GroupContainerThatRefusesTheProbeGivesTheClientsOwnFallback) {
    // A regular file where the group directory should be makes the probe fail, so each client gets
    // its own fallback under the home directory.
    dir.write("group", "a regular file where the directory belongs");
    const std::filesystem::path application = dir / "home" / "Library/Application Support/Quorvane/shared";
    const std::filesystem::path extension =
        dir / "home" / "Library/Application Support/Quorvane Extension/shared";
    auto env = environment();
    env.client = ContainerClient::extension;
    EXPECT_EQ(AppGroupManager::resolveContainer(env), extension);
    EXPECT_TRUE(std::filesystem::is_directory(extension));
    EXPECT_FALSE(std::filesystem::exists(application));

    env.client = ContainerClient::application;
    EXPECT_EQ(AppGroupManager::resolveContainer(env), application);
    EXPECT_TRUE(std::filesystem::is_directory(application));
    // An environment whose client is left unset resolves to the application's fallback.
    EXPECT_EQ(AppGroupManager::resolveContainer(environment()), application);
}

TEST_F(ContainerResolution, AProbeWriteThatFailsGivesTheFallback) {
    // Makes the probe write fail with ENOSPC, which must lead to the fallback just as a missing
    // container does.
    FaultInjection::setHook([](std::string_view point) { return point == "appGroup.probe" ? ENOSPC : 0; });
    auto env = environment();
    env.client = ContainerClient::extension;
    EXPECT_EQ(AppGroupManager::resolveContainer(env),
              dir / "home" / "Library/Application Support/Quorvane Extension/shared");
    FaultInjection::clearHook();
    // Even the failed probe left no file behind, and once the hook is cleared the same environment
    // gets the group container.
    EXPECT_FALSE(std::filesystem::exists(dir / "group" / ".quorvane-probe-4242"));
    EXPECT_EQ(AppGroupManager::resolveContainer(env), dir / "group");
}

TEST_F(ContainerResolution, NoGroupContainerGivesTheFallback) {
    auto env = environment();
    env.groupContainer.reset();
    EXPECT_EQ(AppGroupManager::resolveContainer(env),
              dir / "home" / "Library/Application Support/Quorvane/shared");
}

TEST_F(ContainerResolution, AContainerOthersCanUseIsMadePrivateOrRefused) {
    // Ours but open to everyone: made private and used.
    std::filesystem::create_directories(dir / "group");
    ::chmod((dir / "group").c_str(), 0777);
    EXPECT_EQ(AppGroupManager::resolveContainer(environment()), dir / "group");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "group").c_str(), &info), 0);
    // The 07777 mask also covers the special bits, so the repaired mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Another user's, the fallback as well: each refused with one error line,
    // and there is no container.
    LogCapture log;
    auto env = environment();
    // A user id one above ours makes every directory look as though another user owns it, so both
    // the group container and the fallback are refused and there is no container.
    env.userId = geteuid() + 1;
    std::filesystem::create_directories(env.homeDirectory / "Library/Application Support/Quorvane");
    EXPECT_EQ(AppGroupManager::resolveContainer(env), std::nullopt);
    const std::string refused =
        "Not using the directory \"" + (dir / "group").string() + "\": it belongs to user";
    std::size_t lines = 0;
    for (const std::string& message : log.messages()) {
        lines += message.starts_with(refused) ? 1 : 0;
    }
    // The group container's refusal is logged exactly once.
    EXPECT_EQ(lines, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "group" / ".quorvane-probe-4242"));
}

TEST(AppGroupManagerShared, UnderTheTestHostIsTheTestHostDirectory) {
    auto& container = AppGroupManager::shared().containerURL();
    ASSERT_TRUE(container);
    // Matches by prefix only, since a suffixed name may be chosen when the plain name cannot be
    // used.
    EXPECT_EQ(container->filename().string().rfind("quorvane-testhost-" + std::to_string(getpid()), 0), 0u);
}

}  // namespace
}  // namespace quorvane
