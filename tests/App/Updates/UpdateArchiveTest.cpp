/*
 * Tests UpdateInstaller's staging, unpacking, checking and installing of gzipped tar updates
 * against a version 5 bundle in a temporary directory, plus BundleLeftovers' cleanup after a
 * killed run. makeStaging creates a directory beside the bundle, stage unpacks and checks an
 * archive there, and install replaces the bundle with the staged one. Archives come from TarEntry
 * lists, mostly appended to a full version 6 bundle. treeOf and stampOf snapshots, along with the
 * bundle's CFBundleVersion, show that a refused update changed nothing outside its staging
 * directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "App/Shell/BundleLeftovers.hpp"
#include "App/Updates/UpdateArchive.hpp"
#include "App/Updates/UpdateInstaller.hpp"
#include "App/Updates/UpdateTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using testing::TarEntry;
using Kind = TarEntry::Kind;

// lstat reads a link's own mode rather than its target's. Masking with 07777 keeps the setuid,
// setgid and sticky bits and drops the file type. If lstat fails, info stays zeroed and the result
// is 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Every name under `root` with its kind and, for a link, its text; no link is followed.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        // A file's size is part of its entry, so a file rewritten with a different length shows up
        // as a change.
        std::string kind =
            std::filesystem::is_symlink(status) ? "-> " + std::filesystem::read_symlink(entry.path()).string()
            : std::filesystem::is_directory(status) ? "dir"
                                                    : "file " + std::to_string(entry.file_size());
        tree[std::filesystem::relative(entry.path(), root).string()] = kind;
    }
    return tree;
}

// Compares content and modification time down to nanoseconds, so even a same-content rewrite would
// show as a difference.
struct FileStamp {
    std::optional<std::string> bytes;
    timespec modified{};
    bool operator==(const FileStamp& other) const {
        return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileStamp stampOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {readWholeFile(path), info.st_mtim};
}

class UpdateArchiveTest : public ::testing::Test {
  protected:
    // Builds a version 5 bundle with an Info.plist and an executable, plus a sibling file
    // beside/keep that must outlast every test.
    void SetUp() override {
        std::filesystem::create_directories(bundle() / "Contents/MacOS");
        writeFileAtomically(bundle() / "Contents/Info.plist", testing::infoPlist("5"));
        writeFileAtomically(bundle() / "Contents/MacOS/Quorvane", "old");
        dir.write("beside/keep", "k");
    }

    std::filesystem::path bundle() const { return dir / "Apps/Quorvane.app"; }

    // The extras are appended after a complete version 6 bundle, so any refusal can come only from
    // them.
    static std::string withEntries(const std::vector<TarEntry>& extra) {
        auto entries = testing::bundleEntries("6");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testing::makeTarGz(entries);
    }

    testing::TempDir dir;
    // Declared after dir, so dir already exists when bundle() is called in this initializer.
    UpdateInstaller installer{bundle()};
};

// Links that each look harmless by their own text, but lead out when followed
// through one another; each is refused by the real unpacking, and nothing
// lands outside the staging directory.
TEST_F(UpdateArchiveTest, LinksThatLeaveThroughOtherLinksAreRefused) {
    // up -> "..", up2 -> "up/..", ... : each climbs one more level for real.
    std::vector<TarEntry> chain = {{"Quorvane.app/Contents/up", Kind::Symlink, ".."}};
    // up2 points to "up/..", up3 to "up2/..", and so on, so upN climbs N levels from Contents.
    // Climbing past / stays at /, so passwd through up64 ends at /etc/passwd.
    for (int n = 2; n <= 64; ++n) {
        chain.push_back({"Quorvane.app/Contents/up" + std::to_string(n), Kind::Symlink,
                         (n == 2 ? "up" : "up" + std::to_string(n - 1)) + "/.."});
    }
    chain.push_back({"Quorvane.app/Contents/passwd", Kind::Symlink, "up64/etc/passwd"});
    // The reversed order makes each link appear before the link it goes through, so targets do not
    // exist yet when each is unpacked.
    std::vector<TarEntry> chainBackwards(chain.rbegin(), chain.rend());
    // dl -> "../.." is the bundle itself; "dl/../../etc" reads as Contents/etc.
    const TarEntry directoryLink{"Quorvane.app/Contents/MacOS/dl", Kind::Symlink, "../.."};
    const TarEntry throughIt{"Quorvane.app/Contents/MacOS/etc", Kind::Symlink, "dl/../../etc"};

    const std::pair<const char*, std::vector<TarEntry>> cases[] = {
        {"a chain of links", chain},
        {"a chain of links, last first", chainBackwards},
        {"a link through a directory link", {directoryLink, throughIt}},
        {"a link through a directory link that comes later", {throughIt, directoryLink}},
        {"a file under a link to the bundle",
         {directoryLink, {"Quorvane.app/Contents/MacOS/dl/x", Kind::File, "x"}}},
        {"a link through itself", {{"Quorvane.app/Contents/self", Kind::Symlink, "self/../.."}}},
    };
    // Taken once before the loop; each case must leave the temp tree and /etc/passwd exactly as in
    // these snapshots.
    const auto besideBefore = treeOf(dir.path());
    const FileStamp passwdBefore = stampOf("/etc/passwd");
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        auto staging = installer.makeStaging(error);
        ASSERT_TRUE(staging) << error;
        // A refused stage must also remove its staging directory, leave the siblings and
        // /etc/passwd untouched and keep the installed bundle at version 5.
        EXPECT_FALSE(installer.stage(withEntries(extra), *staging, "6", error));
        EXPECT_NE(error.find("The update archive holds "), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(*staging));
        EXPECT_EQ(treeOf(dir.path()), besideBefore);
        EXPECT_TRUE(stampOf("/etc/passwd") == passwdBefore);
        EXPECT_EQ(bundleInfoString(bundle(), "CFBundleVersion"), "5");
    }
}

// Links inside the bundle that do not step through one another unpack.
TEST_F(UpdateArchiveTest, LinksThatStayInsideUnpack) {
    std::string error;
    auto staging = installer.makeStaging(error);
    ASSERT_TRUE(staging) << error;
    // "bundle" points to the bundle root, "again" resolves through "plist", and "later" dangles,
    // yet each stays inside, so staging succeeds.
    ASSERT_TRUE(installer.stage(
        withEntries({{"Quorvane.app/Contents/Resources/plist", Kind::Symlink, "../Info.plist"},
                     {"Quorvane.app/Contents/Resources/bundle", Kind::Symlink, "../.."},
                     {"Quorvane.app/Contents/Resources/again", Kind::Symlink, "plist"},
                     {"Quorvane.app/Contents/Resources/later", Kind::Symlink, "./missing"}}),
        *staging, "6", error))
        << error;
    const auto staged = installer.stagedBundle(*staging);
    // Reading through the "bundle" link lands on the staged Info.plist, which is at version 6.
    EXPECT_EQ(bundleInfoString(staged / "Contents/Resources/bundle", "CFBundleVersion"), "6");
    EXPECT_EQ(readWholeFile(staged / "Contents/Resources/again"), testing::infoPlist("6"));
    std::filesystem::remove_all(*staging);
}

// The check of the unpacked tree stands on its own: it follows links through
// one another inside the bundle and refuses any that lands outside.
TEST_F(UpdateArchiveTest, TheUnpackedTreeIsCheckedAgainFromItsRoot) {
    // Calls checkStagedBundle directly on trees built by hand, with no archive involved.
    const std::filesystem::path root = dir / "staged/Quorvane.app";
    auto link = [&](const char* at, const char* target) {
        std::filesystem::create_directories((root / at).parent_path());
        std::filesystem::create_symlink(target, root / at);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool accepted;
    };
    // Links that stay inside are accepted: through Current, up to the bundle root, or dangling. An
    // absolute link is refused even if it is alone, as are a loop, a file with a second
    // hard-linked name outside, and a FIFO.
    const Case cases[] = {
        {"a plain bundle", [] {}, true},
        {"a framework's links through Current",
         [&] {
             std::filesystem::create_directories(root / "F/Versions/A/Headers");
             link("F/Versions/Current", "A");
             link("F/Headers", "Versions/Current/Headers");
         },
         true},
        {"a link to the bundle itself", [&] { link("Contents/top", ".."); }, true},
        {"a dangling link inside", [&] { link("Contents/gone", "nothing/there"); }, true},
        {"a chain of links",
         [&] {
             link("Contents/up", "..");
             link("Contents/up2", "up/..");
             link("Contents/up3", "up2/..");
             link("Contents/passwd", "up3/etc/passwd");
         },
         false},
        {"a link through a directory link",
         [&] {
             link("Contents/MacOS/dl", "../..");
             link("Contents/MacOS/etc", "dl/../../etc");
         },
         false},
        {"an absolute link", [&] { link("Contents/etc", "/etc"); }, false},
        {"a link through an absolute one",
         [&] {
             link("Contents/root", "/");
             link("Contents/passwd", "root/etc/passwd");
         },
         false},
        {"a loop",
         [&] {
             link("Contents/a", "b");
             link("Contents/b", "a");
         },
         false},
        {"a file linked from outside",
         [&] { std::filesystem::create_hard_link(root / "Contents/Info.plist", dir / "staged/elsewhere"); },
         false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((root / "Contents/pipe").c_str(), 0644), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly built tree, so links from an earlier case cannot affect
        // it.
        std::filesystem::remove_all(dir / "staged");
        std::filesystem::create_directories(root / "Contents/MacOS");
        writeFileAtomically(root / "Contents/Info.plist", testing::infoPlist("6"));
        c.arrange();
        std::string error;
        EXPECT_EQ(checkStagedBundle(root, error), c.accepted) << error;
    }
}

// Whatever modes the archive carries, the installed bundle is writable by its
// owner only: directories and programs 0755, other files 0644.
TEST_F(UpdateArchiveTest, InstalledModesIgnoreTheArchive) {
    // The archive modes range from 0 to 06777, including setuid, and the deep folders have no
    // entry at all.
    const std::vector<TarEntry> entries = {
        {"Quorvane.app/", Kind::Directory, "", 0777},
        {"Quorvane.app/Contents/", Kind::Directory, "", 0700},
        {"Quorvane.app/Contents/MacOS/", Kind::Directory, "", 0777},
        {"Quorvane.app/Contents/MacOS/Quorvane", Kind::File, "#!/bin/sh\n", 0777},
        {"Quorvane.app/Contents/MacOS/helper", Kind::File, "#!/bin/sh\n", 0755},
        {"Quorvane.app/Contents/MacOS/mine", Kind::File, "#!/bin/sh\n", 0700},
        {"Quorvane.app/Contents/MacOS/setuid", Kind::File, "#!/bin/sh\n", 06777},
        {"Quorvane.app/Contents/Info.plist", Kind::File, testing::infoPlist("6"), 0666},
        {"Quorvane.app/Contents/private", Kind::File, "p", 0600},
        {"Quorvane.app/Contents/none", Kind::File, "n", 0},
        // Its folders are not in the archive: the unpacking makes them.
        {"Quorvane.app/Contents/Resources/deep/data", Kind::File, "d", 0777 & ~0111},
        {"Quorvane.app/Contents/Resources/deep/link", Kind::Symlink, "data", 0777},
    };
    // Nothing of the modes may come from a loose umask either.
    const mode_t umaskBefore = ::umask(0);
    std::string error;
    auto staging = installer.makeStaging(error);
    ASSERT_TRUE(staging) << error;
    // Staging runs under umask 0, and the old umask is restored before any assertion, so a failed
    // ASSERT cannot leave the process with umask 0.
    const bool staged = installer.stage(testing::makeTarGz(entries), *staging, "6", error);
    ::umask(umaskBefore);
    ASSERT_TRUE(staged) << error;
    ASSERT_TRUE(installer.install(*staging, error)) << error;

    // Every file in MacOS ends up 0755, whether it came in as 0700 or as setuid 06777. The other
    // files end up 0644, whether they came in as 0, 0600 or 0666. Folders made during unpacking
    // are 0755 as well.
    const std::pair<const char*, mode_t> expected[] = {
        {"", 0755},
        {"Contents", 0755},
        {"Contents/MacOS", 0755},
        {"Contents/MacOS/Quorvane", 0755},
        {"Contents/MacOS/helper", 0755},
        {"Contents/MacOS/mine", 0755},
        {"Contents/MacOS/setuid", 0755},
        {"Contents/Info.plist", 0644},
        {"Contents/private", 0644},
        {"Contents/none", 0644},
        {"Contents/Resources", 0755},
        {"Contents/Resources/deep", 0755},
        {"Contents/Resources/deep/data", 0644},
    };
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(modeOf(bundle() / path), mode) << path;
    }
    // The link itself keeps its text unchanged; its mode is not checked.
    EXPECT_EQ(std::filesystem::read_symlink(bundle() / "Contents/Resources/deep/link"), "data");
    EXPECT_EQ(bundleInfoString(bundle(), "CFBundleVersion"), "6");
}

// An update killed while it unpacks leaves its staging directory; the next
// start removes it and nothing else.
TEST_F(UpdateArchiveTest, ARunKilledWhileUnpackingLeavesStagingThatTheNextStartRemoves) {
    auto entries = testing::bundleEntries("6");
    // Forty 64 KiB files make the unpack long enough that the kill at fault point 20 lands while
    // files are still being written.
    for (int n = 0; n < 40; ++n) {
        entries.push_back({"Quorvane.app/Contents/Resources/file" + std::to_string(n), Kind::File,
                           std::string(64 * 1024, static_cast<char>('a' + n % 26)), 0644});
    }
    const std::string archive = testing::makeTarGz(entries);
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bundle().parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const int status = testing::runKilledAtFaultPoint(20, [&] {
        std::string error;
        if (auto staging = installer.makeStaging(error)) {
            installer.stage(archive, *staging, "6", error);
        }
    });
    // The run happens in a child process, which must have died from SIGKILL rather than by
    // exiting.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto left = beside();
    // Only the bundle and one staging directory are left, and the staging name sorts first.
    ASSERT_EQ(left.size(), 2u);
    const std::filesystem::path staging = bundle().parent_path() / left[0];
    EXPECT_TRUE(installer.isStagingName(left[0])) << left[0];
    // file10 being present shows that the unpack had got partway before the kill.
    EXPECT_TRUE(std::filesystem::exists(staging / "Quorvane.app/Contents/Resources/file10"));

    // Given no staging to keep and this process's pid, remove returns exactly the leftover staging
    // directory and deletes it. The old bundle and beside/keep are left untouched.
    EXPECT_EQ(BundleLeftovers::remove(bundle(), std::nullopt, ::getpid()),
              std::vector<std::filesystem::path>{staging});
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvane.app"});
    EXPECT_EQ(bundleInfoString(bundle(), "CFBundleVersion"), "5");
    EXPECT_EQ(dir.read("beside/keep"), "k");
}

}  // namespace
}  // namespace quorvane
