/*
 * Checks BookmarkDiffEngine::diff, which compares an old and a new bookmark forest against a set
 * of echo ids and returns the changes plus the echo ids it consumed. Trees are built with the
 * forest, folder and bookmark helpers, and sample() is the baseline most cases edit. Results go
 * through summary(), which sorts them, and kindsInOrder(), which checks the promised grouping by
 * kind. Further tests cover the index, the JSON form of a change and the round trip of change type
 * names.
 */
#include "Sync/BookmarkDiffEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BookmarkTreeBuilders.hpp"

namespace quorvane {
namespace {

using testing::bookmark;
using testing::folder;
using testing::forest;
using Type = BookmarkChange::ChangeType;

// "type:id" per change, sorted: the order within one kind is not promised.
std::vector<std::string> summary(const std::vector<BookmarkChange>& changes) {
    // Sorting makes the table's expected lists independent of the engine's order within a kind.
    std::vector<std::string> lines;
    for (const BookmarkChange& change : changes) {
        lines.push_back(std::string(BookmarkChange::typeName(change.type)) + ":" + change.id);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Created changes come first, then removed ones, then updated and moved ones.
bool kindsInOrder(const std::vector<BookmarkChange>& changes) {
    // Updated and moved share one rank, so their relative order is not checked here; is_sorted
    // with this comparison fails only when a change ranks below an earlier one.
    auto rank = [](Type type) { return type == Type::created ? 0 : type == Type::removed ? 1 : 2; };
    return std::is_sorted(
        changes.begin(), changes.end(),
        [&](const BookmarkChange& a, const BookmarkChange& b) { return rank(a.type) < rank(b.type); });
}

const BookmarkChange& only(const std::vector<BookmarkChange>& changes, Type type, const std::string& id) {
    auto it = std::find_if(changes.begin(), changes.end(),
                           [&](const BookmarkChange& c) { return c.type == type && c.id == id; });
    EXPECT_NE(it, changes.end()) << BookmarkChange::typeName(type) << " " << id;
    return *it;
}

// Three bookmarks under "bar" at indexes 0 to 2, and "d" nested in "sub" under "menu": seven nodes
// besides the root.
std::vector<BookmarkNode> sample() {
    return forest({folder("bar", "Bookmarks Bar",
                          {bookmark("a", "A", "https://a.example/"), bookmark("b", "B", "https://b.example/"),
                           bookmark("c", "C", "https://c.example/")}),
                   folder("menu", "Bookmarks Menu", {folder("sub", "Sub", {bookmark("d", "D")})})});
}

// echo is the set of ids passed to diff, changes the expected summary() lines, and consumed the
// expected consumedEchoUUIDs.
struct DiffCase {
    const char* name;
    std::vector<BookmarkNode> oldTree;
    std::vector<BookmarkNode> newTree;
    std::set<std::string> echo;
    std::vector<std::string> changes;
    std::set<std::string> consumed;
};

TEST(BookmarkDiffEngine, Table) {
    auto withoutA =
        forest({folder("bar", "Bookmarks Bar",
                       {bookmark("b", "B", "https://b.example/"), bookmark("c", "C", "https://c.example/")}),
                folder("menu", "Bookmarks Menu", {folder("sub", "Sub", {bookmark("d", "D")})})});
    // Index 0 of the forest holds the top folders as children, so this path reaches "a", the first
    // child of "bar".
    auto typeChanged = sample();
    (*(*typeChanged[0].children)[0].children)[0].type = "folder";
    auto nfd = forest({folder("bar", "Cafe\u0301", {})});
    auto nfc = forest({folder("bar", "Caf\u00e9", {})});
    // The same path with index 1 reaches "b", matching the expected "updated:b".
    auto urlRemoved = sample();
    (*(*urlRemoved[0].children)[0].children)[1].url.reset();

    // Removing "a" shifts "b" from index 1 to 0 and "c" from 2 to 1, hence the two moves. Echo ids
    // that occur in either tree are expected to be consumed, even without a change, as "a" is in
    // the identical case, while ids found in neither ("elsewhere", or "a" with both trees empty)
    // are not.
    const std::vector<DiffCase> cases = {
        {"first pass after launch",
         {},
         sample(),
         {"d"},
         {"created:a", "created:b", "created:bar", "created:c", "created:menu", "created:sub"},
         {"d"}},
        {"new tree empty",
         sample(),
         {},
         {},
         {"removed:a", "removed:b", "removed:bar", "removed:c", "removed:d", "removed:menu", "removed:sub"},
         {}},
        {"identical trees", sample(), sample(), {"a", "elsewhere"}, {}, {"a"}},
        {"first child removed", sample(), withoutA, {}, {"moved:b", "moved:c", "removed:a"}, {}},
        {"echo ids of removed and moved nodes", sample(), withoutA, {"a", "b"}, {"moved:c"}, {"a", "b"}},
        {"only the type differs", sample(), typeChanged, {}, {}, {}},
        {"canonically equivalent titles", nfc, nfd, {}, {}, {}},
        {"url removed", sample(), urlRemoved, {}, {"updated:b"}, {}},
        {"both empty", {}, {}, {"a"}, {}, {}},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = BookmarkDiffEngine::diff(c.oldTree, c.newTree, c.echo);
        EXPECT_EQ(summary(result.changes), c.changes);
        EXPECT_EQ(result.consumedEchoUUIDs, c.consumed);
        EXPECT_TRUE(kindsInOrder(result.changes));
    }
}

// Top folders report the root id as their parent; each index is the position within the parent.
TEST(BookmarkDiffEngine, CreatedChangesCarryTheNewNodesFields) {
    auto result = BookmarkDiffEngine::diff({}, sample(), {});
    const BookmarkChange& bar = only(result.changes, Type::created, "bar");
    EXPECT_EQ(bar,
              (BookmarkChange{Type::created, "bar", "folder", "Bookmarks Bar", std::nullopt, "root____", 0}));
    const BookmarkChange& d = only(result.changes, Type::created, "d");
    EXPECT_EQ(d, (BookmarkChange{Type::created, "d", "bookmark", "D", "https://a.example/", "sub", 0}));
    // The synthetic root never appears.
    EXPECT_EQ(result.changes.size(), 7u);
}

// Renaming "b" and moving it to index 1 of "menu" must give "updated" directly followed by "moved"
// for "b"; "c" moves from index 2 to 1 as "b" leaves.
TEST(BookmarkDiffEngine, RenameAndMoveGiveUpdatedThenMovedForOneId) {
    auto after = forest(
        {folder("bar", "Bookmarks Bar", {bookmark("a", "A"), bookmark("c", "C", "https://c.example/")}),
         folder(
             "menu", "Bookmarks Menu",
             {folder("sub", "Sub", {bookmark("d", "D")}), bookmark("b", "Renamed", "https://b.example/")})});
    auto result = BookmarkDiffEngine::diff(sample(), after, {});
    auto updated = std::find_if(result.changes.begin(), result.changes.end(),
                                [](const BookmarkChange& c) { return c.id == "b"; });
    ASSERT_NE(updated, result.changes.end());
    ASSERT_NE(updated + 1, result.changes.end());
    EXPECT_EQ(*updated, (BookmarkChange{Type::updated, "b", "bookmark", "Renamed", "https://b.example/"}));
    EXPECT_EQ(*(updated + 1),
              (BookmarkChange{Type::moved, "b", "bookmark", std::nullopt, std::nullopt, "menu", 1}));
    EXPECT_EQ(summary(result.changes), (std::vector<std::string>{"moved:b", "moved:c", "updated:b"}));
}

// "b" is retitled and moved to the front, "a" moves to index 1, "new" is created, and "c" keeps
// index 2 unchanged. Because every changed id was echoed, no change remains; "nowhere" is in
// neither tree, so it is not consumed.
TEST(BookmarkDiffEngine, EchoIdsOfCreatedRetitledAndMovedNodesAreConsumed) {
    auto after =
        forest({folder("bar", "Bookmarks Bar",
                       {bookmark("b", "B2", "https://b.example/"), bookmark("a", "A", "https://a.example/"),
                        bookmark("c", "C", "https://c.example/"), bookmark("new", "New")}),
                folder("menu", "Bookmarks Menu", {folder("sub", "Sub", {bookmark("d", "D")})})});
    auto result = BookmarkDiffEngine::diff(sample(), after, {"a", "b", "new", "nowhere"});
    EXPECT_TRUE(result.changes.empty()) << summary(result.changes).size();
    EXPECT_EQ(result.consumedEchoUUIDs, (std::set<std::string>{"a", "b", "new"}));
}

// The echo id is given decomposed, yet it is reported in the tree's composed form.
TEST(BookmarkDiffEngine, EchoIdsMatchAsCanonicalText) {
    auto tree = forest({bookmark("Caf\u00e9", "x")});
    auto result = BookmarkDiffEngine::diff({}, tree, {"Cafe\u0301"});
    EXPECT_TRUE(result.changes.empty());
    EXPECT_EQ(result.consumedEchoUUIDs, std::set<std::string>{"Caf\u00e9"});
}

// Only the second "dup" counts: changing it gives one change, while changing only the first gives
// none.
TEST(BookmarkDiffEngine, TheLaterOfTwoNodesWithOneIdIsCompared) {
    auto before = forest({bookmark("dup", "First"), bookmark("dup", "Second")});
    auto after = forest({bookmark("dup", "First"), bookmark("dup", "Changed")});
    auto result = BookmarkDiffEngine::diff(before, after, {});
    ASSERT_EQ(result.changes.size(), 1u);
    EXPECT_EQ(result.changes[0].title, "Changed");
    EXPECT_TRUE(
        BookmarkDiffEngine::diff(after, forest({bookmark("dup", "Other"), bookmark("dup", "Changed")}), {})
            .changes.empty());
}

// Seven entries: every node of sample() except the synthetic root.
TEST(BookmarkDiffEngine, IndexLeavesOutTheRootAndGivesItsChildrenItsId) {
    auto tree = sample();
    BookmarkDiffEngine::Index index;
    BookmarkDiffEngine::index(tree, nullptr, index);
    EXPECT_EQ(index.find(kBookmarkRootId), nullptr);
    ASSERT_NE(index.find("bar"), nullptr);
    EXPECT_EQ(*index.find("bar")->parentId, kBookmarkRootId);
    EXPECT_EQ(*index.find("d")->parentId, "sub");
    EXPECT_EQ(index.size(), 7u);
}

// Keys appear in a fixed order, and absent optional fields leave no key at all.
TEST(BookmarkChange, EventsHoldExactlyThePresentFields) {
    json::object removed = BookmarkChange{Type::removed, "x", "bookmark"}.dictionary();
    EXPECT_EQ(serializeJson(removed), R"({"type":"removed","id":"x","nodeType":"bookmark"})");
    json::object created =
        BookmarkChange{Type::created, "x", "bookmark", "T", "https://u/", "root____", 3}.dictionary();
    EXPECT_EQ(
        serializeJson(created),
        R"({"type":"created","id":"x","nodeType":"bookmark","title":"T","url":"https://u/","parentId":"root____","index":3})");
    json::object updated = BookmarkChange{Type::updated, "x", "bookmark", "T"}.dictionary();
    EXPECT_EQ(serializeJson(updated), R"({"type":"updated","id":"x","nodeType":"bookmark","title":"T"})");
}

// Matching is exact: case, trimming and prefixes all fail.
TEST(BookmarkChange, TypeNamesReadBackExactly) {
    for (Type type : {Type::created, Type::removed, Type::updated, Type::moved}) {
        EXPECT_EQ(BookmarkChange::typeFromName(BookmarkChange::typeName(type)), type);
    }
    for (const char* other : {"Created", "", "create", "moved "}) {
        EXPECT_FALSE(BookmarkChange::typeFromName(other)) << other;
    }
}

}  // namespace
}  // namespace quorvane
