/*
 * Tests the immutable record tables keyed by id. build keeps only the first record for a duplicate
 * id, compares ids canonically and keeps insertion order in forEach. replacing returns a new table
 * that shares storage and all unchanged records with the old one and ignores unknown ids. Copies
 * stay readable on another thread after the original is destroyed, and a selection indexes into a
 * table's shared records.
 */
#include "Popover/RecordTables.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvane {
namespace {

JoinedFolder folder(const char* id, const char* name) {
    JoinedFolder result{};
    result.id = id;
    result.name = name;
    return result;
}

std::vector<std::string> names(const FolderTable& table) {
    std::vector<std::string> result;
    table.forEach([&](const JoinedFolder& f) { result.push_back(f.name.str()); });
    return result;
}

TEST(RecordTablesTest, FirstOfDuplicateIdsCountsAndIdsCompareCanonically) {
    // Four records with "a" twice give three entries, and the second "a" is dropped.
    const FolderTable table = FolderTable::build(
        {folder("a", "first a"), folder("caf\xC3\xA9", "cafe"), folder("a", "second a"), folder("b", "b")});
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find("a")->name, "first a");
    // The id is found through its canonically equivalent second spelling.
    EXPECT_EQ(table.find("cafe\xCC\x81")->name, "cafe");
    EXPECT_EQ(table.find("c"), nullptr);
    EXPECT_EQ(names(table), (std::vector<std::string>{"first a", "cafe", "b"}));
    EXPECT_TRUE(FolderTable().empty());
    EXPECT_EQ(FolderTable().find("a"), nullptr);
}

TEST(RecordTablesTest, ReplacingSharesEverythingButTheReplacement) {
    const FolderTable table = FolderTable::build({folder("a", "A"), folder("b", "B")});
    const FolderTable changed = table.replacing(folder("b", "B2"));
    const FolderTable twice = changed.replacing(folder("b", "B3")).replacing(folder("a", "A2"));
    EXPECT_EQ(table.find("b")->name, "B");
    EXPECT_EQ(changed.find("b")->name, "B2");
    // Equal pointers show the unchanged record is the very same object in both tables.
    EXPECT_EQ(changed.find("a"), table.find("a"));
    EXPECT_TRUE(changed.sharesStorageWith(table));
    EXPECT_EQ(names(twice), (std::vector<std::string>{"A2", "B3"}));
    // Replacing an id the table lacks adds nothing and still shares storage.
    EXPECT_TRUE(table.replacing(folder("z", "Z")).sharesStorageWith(table));
    EXPECT_EQ(table.replacing(folder("z", "Z")).find("z"), nullptr);
}

TEST(RecordTablesTest, HandlesAreReadableOnAnotherThreadAfterTheOwnerLetsGo) {
    auto table = std::make_unique<FolderTable>(FolderTable::build({folder("a", "A")}));
    const FolderTable copy = *table;
    table.reset();
    // The lambda gets its own copy, made from a handle taken before the owner was destroyed, so
    // the data must outlive every owner that let go.
    auto name = std::async(std::launch::async, [copy] { return copy.find("a")->name.str(); });
    EXPECT_EQ(name.get(), "A");
}

TEST(RecordTablesTest, SelectionSharesTheTablesRecords) {
    JoinedBookmark a{};
    a.id = "a";
    JoinedBookmark b{};
    b.id = "b";
    const BookmarkTable table = BookmarkTable::build({a, b});
    const BookmarkSelection selection(table.sharedRecords(), {1});
    ASSERT_EQ(selection.size(), 1u);
    // The selection's entry and the table's lookup have the same address, so the selection holds
    // no copies.
    EXPECT_EQ(&selection[0], table.find("b"));
    EXPECT_TRUE(BookmarkSelection().empty());
    EXPECT_TRUE(ChildRefTable().empty());
    EXPECT_EQ(ChildRefTable().find("x"), nullptr);
}

}  // namespace
}  // namespace quorvane
