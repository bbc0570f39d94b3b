/*
 * Tests `HostLock::acquire` on "host.lock" in a container directory. A held lock is close-on-exec
 * and makes a second process see `HeldByAnother`, while no container, or a directory, symlink or
 * FIFO at that name, gives `NoLock` without following or blocking. A lock busy during the first
 * tries is retried with the clock's sleeps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "App/HostLock.hpp"
#include "Support/TempDir.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;
using namespace std::chrono_literals;

TEST(HostLock, HeldLockIsCloseOnExecAndExcludesASecondLaunch) {
    TempDir dir;
    auto first = HostLock::acquire(dir.path());
    ASSERT_EQ(first.outcome, HostLock::Outcome::Held);
    EXPECT_TRUE(fcntl(first.fd, F_GETFD) & FD_CLOEXEC);

    // The child retries with a `ManualClock`, so its sleeps take no real time; exit code 0 reports
    // `HeldByAnother`.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ManualClock clock;
        auto second = HostLock::acquire(dir.path(), clock);
        _exit(second.outcome == HostLock::Outcome::HeldByAnother ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(first.fd);
}

TEST(HostLock, WithoutContainerOrFileRunsUnlocked) {
    EXPECT_EQ(HostLock::acquire(std::nullopt).outcome, HostLock::Outcome::NoLock);
    TempDir dir;
    std::filesystem::create_directories(dir / "host.lock");
    EXPECT_EQ(HostLock::acquire(dir.path()).outcome, HostLock::Outcome::NoLock);
}

TEST(HostLock, APlantedLinkOrFifoIsNeitherFollowedNorWaitedFor) {
    TempDir dir;
    std::filesystem::create_symlink(dir / "created-elsewhere", dir / "host.lock");
    EXPECT_EQ(HostLock::acquire(dir.path()).outcome, HostLock::Outcome::NoLock);
    EXPECT_FALSE(std::filesystem::exists(dir / "created-elsewhere"));
    EXPECT_FALSE(SafariWebExtensionHandler::probeHostLock(dir.path()));

    std::filesystem::remove(dir / "host.lock");
    ASSERT_EQ(::mkfifo((dir / "host.lock").c_str(), 0644), 0);
    // Runs off the test thread so that a blocking open on the FIFO fails the test instead of
    // hanging it.
    auto probe = std::async(std::launch::async, [&] {
        return std::pair(HostLock::acquire(dir.path()).outcome,
                         SafariWebExtensionHandler::probeHostLock(dir.path()));
    });
    if (probe.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the lock waited for the FIFO";
        ::close(::open((dir / "host.lock").c_str(), O_RDWR | O_CLOEXEC));
    }
    EXPECT_EQ(probe.get(), std::pair(HostLock::Outcome::NoLock, false));
}

TEST(HostLock, AProbeHoldingTheLockForAnInstantIsNotADuplicate) {
    TempDir dir;
    int probe = open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    // The "sleep" between attempts releases the probe, as a real probe would.
    ManualClock clock;
    int sleeps = 0;
    // Releasing on the second sleep means the third attempt succeeds, after exactly two sleeps.
    clock.setSleepHook([&](auto) {
        if (++sleeps == 2) {
            flock(probe, LOCK_UN);
        }
    });
    auto result = HostLock::acquire(dir.path(), clock);
    EXPECT_EQ(result.outcome, HostLock::Outcome::Held);
    EXPECT_EQ(sleeps, 2);
    close(probe);
    close(result.fd);
}

TEST(HostLock, ALockThatStaysBusyCountsAsAnotherInstanceAfterTheRetries) {
    TempDir dir;
    int other = open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ManualClock clock;
    // Six attempts give five sleeps of 20 ms, 100 ms in all, before the lock counts as another
    // instance's.
    auto result = HostLock::acquire(dir.path(), clock, 6, 20ms);
    EXPECT_EQ(result.outcome, HostLock::Outcome::HeldByAnother);
    EXPECT_EQ(clock.totalSlept(), 100ms);
    close(other);
}

}  // namespace
}  // namespace quorvane
