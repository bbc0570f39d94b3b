// The fuzz target's corpus, run as an ordinary test: every input reads to a
// tree or a PropertyListError, and a tree writes back to the same tree.

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Support/TempDir.hpp"

using namespace quorvane;

TEST(PlistCorpusTest, EveryCorpusInputIsReadOrRefusedCleanly) {
    std::size_t files = 0;
    std::size_t trees = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(quorvane::testing::fixturesDirectory() / "plist-corpus")) {
        auto bytes = readWholeFile(entry.path());
        ASSERT_TRUE(bytes) << entry.path();
        ++files;
        PlistValue value;
        try {
            value = BinaryPropertyList::read(*bytes);
        } catch (const PropertyListError&) {
            continue;
        }
        ++trees;
        EXPECT_EQ(BinaryPropertyList::read(BinaryPropertyList::write(value)), value) << entry.path();
    }
    EXPECT_GT(files, 10u);
    EXPECT_GT(trees, 0u);
}
