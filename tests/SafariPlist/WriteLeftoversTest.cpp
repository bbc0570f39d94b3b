// What start-up removes of the container's atomic writes: the temporary file
// of a write that a killed process left, never that of a write under way.

#include "SafariPlist/WriteLeftovers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileCoordinator.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// Names whose temporary names are shortened: kept whole in the sidecar's name,
// shortened there too, and one of the same start as the latter.
const std::string kLongName = "storage_" + std::string(232, 'k') + ".json";
const std::string kLongerName = "storage_" + std::string(240, 'k') + ".json";
const std::string kLongerSibling = "storage_" + std::string(239, 'k') + "j.json";

class WriteLeftoversTest : public ::testing::Test {
  protected:
    void TearDown() override { FaultInjection::clearHook(); }

    // The atomic writes' temporary files in the container.
    std::set<std::string> temporaries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(kAtomicTempPrefix)) {
                names.insert(name);
            }
        }
        return names;
    }

    // Runs `during` once a write of `document` has made its temporary file,
    // before the rename; `fails` makes the write fail there. Whether the
    // write was done.
    bool writeWhile(const std::string& document, const std::function<void(const std::string&)>& during,
                    bool coordinated = true, bool fails = false) {
        const std::set<std::string> before = temporaries();
        FaultInjection::setHook([&](std::string_view point) {
            if (point != "atomicWrite.rename") {
                return 0;
            }
            std::string made;
            for (const std::string& name : temporaries()) {
                if (before.count(name) == 0) {
                    made = name;
                }
            }
            during(made);
            return fails ? EIO : 0;
        });
        const bool written = coordinated ? group.writeJSONText(document, R"({"v":1})")
                                         : writeFileAtomically(dir / document, R"({"v":1})");
        FaultInjection::clearHook();
        return written;
    }

    // The temporary file that a write of `document` killed before its rename
    // leaves, under the name that write gave it.
    std::string leftoverOf(const std::string& document, bool coordinated = true) {
        std::string left;
        EXPECT_FALSE(writeWhile(
            document, [&](const std::string& made) { left = made; }, coordinated, true));
        EXPECT_FALSE(left.empty()) << document;
        dir.write(left, "left by a killed write");
        return left;
    }

    std::set<std::string> removed(const std::vector<std::filesystem::path>& paths) const {
        std::set<std::string> names;
        for (const auto& path : paths) {
            EXPECT_EQ(path.parent_path(), dir.path());
            names.insert(path.filename().string());
        }
        return names;
    }

    TempDir dir;
    AppGroupManager group{dir.path()};
};

// A write under way holds its document's lock: the removal, run right then,
// keeps its temporary file (and a killed one of the same document, which it
// cannot tell apart until the lock is free) and removes every other one; the
// write then ends well.
TEST_F(WriteLeftoversTest, AWriteUnderWayKeepsItsTemporaryFileAndEndsWell) {
    const std::string documents[] = {"write-queue.json", "storage_other.json", kLongName, kLongerName,
                                     kLongerSibling};
    for (const std::string& writing : {std::string("write-queue.json"), kLongName, kLongerName}) {
        SCOPED_TRACE(writing.substr(0, 24) + "... of " + std::to_string(writing.size()) + " bytes");
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        std::set<std::string> others;
        std::string sameDocument;
        for (const std::string& document : documents) {
            const std::string left = leftoverOf(document);
            if (document == writing) {
                sameDocument = left;
            } else {
                others.insert(left);
            }
        }
        // The audit log is written without a lock, by the application alone.
        others.insert(leftoverOf("plist-audit.log", false));

        std::set<std::string> gone;
        std::string live;
        EXPECT_TRUE(writeWhile(writing, [&](const std::string& made) {
            live = made;
            gone = removed(WriteLeftovers::remove(dir.path(), std::nullopt));
            EXPECT_TRUE(dir.exists(made)) << "the temporary file of the write under way went";
        }));
        EXPECT_EQ(gone, others);
        EXPECT_EQ(dir.read(writing), R"({"v":1})");
        EXPECT_EQ(temporaries(), std::set<std::string>{sameDocument});

        // Once no write holds the lock, what the killed write left goes too.
        EXPECT_EQ(removed(WriteLeftovers::remove(dir.path(), std::nullopt)),
                  std::set<std::string>{sameDocument});
        EXPECT_TRUE(temporaries().empty());
    }
}

// A lock that a reader holds, or that cannot be tried, keeps the temporary
// file for a later start-up; a document never coordinated has no lock to wait for.
TEST_F(WriteLeftoversTest, ALockThatIsHeldOrCannotBeTriedKeepsTheTemporaryFile) {
    const std::filesystem::path document = dir / "write-queue.json";
    const std::filesystem::path sidecar = FileCoordinator::sidecarPath(document);
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool readerHolds;
        bool removed;
    } cases[] = {
        {"nothing holds the lock", [] {}, false, true},
        {"no access was ever coordinated", [&] { std::filesystem::remove_all(sidecar.parent_path()); }, false,
         true},
        {"a reader holds the lock", [] {}, true, false},
        {"a folder stands in the sidecar's place",
         [&] {
             std::filesystem::remove(sidecar);
             std::filesystem::create_directory(sidecar);
         },
         false, false},
        {"the sidecars' folder is a file",
         [&] {
             std::filesystem::remove_all(sidecar.parent_path());
             dir.write(sidecar.parent_path().filename().string(), "");
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        const std::string left = leftoverOf(document.filename().string());
        c.prepare();
        std::vector<std::filesystem::path> gone;
        if (c.readerHolds) {
            ASSERT_TRUE(FileCoordinator::coordinate(document, CoordinationMode::Reading, [&](const auto&) {
                gone = WriteLeftovers::remove(dir.path(), std::nullopt);
            }));
        } else {
            gone = WriteLeftovers::remove(dir.path(), std::nullopt);
        }
        EXPECT_EQ(removed(gone), c.removed ? std::set<std::string>{left} : std::set<std::string>{});
        EXPECT_EQ(dir.exists(left), !c.removed);
    }
}

}  // namespace
}  // namespace quorvane
