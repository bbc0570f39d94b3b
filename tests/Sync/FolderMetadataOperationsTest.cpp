/*
 * Checks FolderMetadataOperations on folder metadata kept as one JSON object that maps folder ids
 * to entries. It covers toggling and setting the starred flag, choosing the next starred order,
 * reordering starred folders, and the errors for refused operations. The fixture's apply parses an
 * operation and passes its "type", the operation, the current stored value and a manual clock to
 * FolderMetadataOperations::apply. Because the clock stands still at kNow, every written
 * "dateModified" equals kNowMs. The last test runs the same call as the transform of
 * AppGroupManager::modifyStorageValue over a temporary directory.
 */
#include "Sync/FolderMetadataOperations.hpp"

#include <gtest/gtest.h>

#include "Storage/AppGroupManager.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

// 1,700,000,000,123.456 ms: the fraction shows that "dateModified" keeps it.
const Clock::WallTime kNow{std::chrono::microseconds(1'700'000'000'123'456)};
// kNow in milliseconds: 1,700,000,000,123,456 µs divided by 1000.
constexpr double kNowMs = 1'700'000'000'123.456;

// Assumes the text is a JSON object; the tests pass only such texts.
json::object parse(std::string_view text) {
    return parseJson(text)->as_object();
}

class FolderMetadataTest : public ::testing::Test {
  protected:
    // Dispatches on the operation's "type" string, or on an empty name when jsonString finds none.
    json::object apply(std::string_view operationJson, const std::optional<json::value>& current) {
        json::object operation = parse(operationJson);
        return FolderMetadataOperations::apply(jsonString(operation, "type").value_or(""), operation, current,
                                               clock);
    }
    // at() throws when the id has no entry, so the tests call this only for ids they expect in the
    // result.
    static std::optional<std::int64_t> order(const json::object& metadata, std::string_view id) {
        return jsonInt(metadata.at(id).as_object(), "starredOrder");
    }

    // Fixed at kNow for each test; nothing here advances it.
    ManualClock clock{kNow};
};

TEST_F(FolderMetadataTest, ToggleCreatesAStarredEntryWithTheNextOrder) {
    auto result = apply(R"({"type":"toggleFolderStarred","folderId":"f1"})", std::nullopt);
    // With no current value, the result holds only the toggled entry.
    ASSERT_EQ(result.size(), 1u);
    const json::object& entry = result.at("f1").as_object();
    ASSERT_EQ(entry.size(), 3u);
    // The entry's first key must be "starred", so insertion order is part of what is checked.
    EXPECT_EQ(entry.begin()->key(), "starred");
    EXPECT_EQ(entry.at("starred"), json::value(true));
    EXPECT_DOUBLE_EQ(entry.at("dateModified").as_double(), kNowMs);
    // Order 0, since no other folder is starred.
    EXPECT_EQ(entry.at("starredOrder"), json::value(0));
}

TEST_F(FolderMetadataTest, ToggleOfAStarredFolderUnstarsAndKeepsItsOrder) {
    auto result = apply(
        R"({"type":"toggleFolderStarred","folderId":"f1"})",
        json::value(parse(R"({"f1":{"starred":true,"starredOrder":5,"title":"keep","dateModified":1}})")));
    const json::object& entry = result.at("f1").as_object();
    EXPECT_EQ(entry.at("starred"), json::value(false));
    EXPECT_EQ(entry.at("starredOrder"), json::value(5));
    EXPECT_EQ(entry.at("title"), json::value("keep"));
    EXPECT_DOUBLE_EQ(entry.at("dateModified").as_double(), kNowMs);

    // Toggling the unstarred result once more stars it again.
    auto toggled = FolderMetadataOperations::toggleFolderStarred(json::value(result), "f1", clock);
    EXPECT_TRUE(toggled.starred);
}

TEST_F(FolderMetadataTest, CurrentValuesThatAreNotObjectsGiveOnlyTheToggledEntry) {
    // Arrays, texts, null and numbers are all treated as holding no entries.
    for (const char* current : {"[1,2]", "\"text\"", "null", "3"}) {
        auto result = apply(R"({"type":"toggleFolderStarred","folderId":"f1"})", parseJson(current));
        EXPECT_EQ(result.size(), 1u) << current;
        EXPECT_EQ(result.at("f1").as_object().at("starred"), json::value(true)) << current;
    }
    // An entry that is not an object is replaced by one with the written keys only.
    auto result =
        apply(R"({"type":"toggleFolderStarred","folderId":"f1"})", json::value(parse(R"({"f1":"junk"})")));
    // The three keys are starred, dateModified and starredOrder; the "junk" entry is dropped.
    EXPECT_EQ(result.at("f1").as_object().size(), 3u);
}

TEST_F(FolderMetadataTest, NextStarredOrderTable) {
    struct Case {
        const char* metadata;
        std::int64_t expected;
    };
    // The table expects one more than the largest whole starredOrder among entries whose starred
    // is exactly true, leaving out the given id "x". In the sixth case "x" holds 9 but "a" holds
    // 1, so the answer is 2. Orders of 2.5 or 1e300, starred values of false or 1, and entries
    // that are not objects count as absent and give 0. An order of 2.0 counts as 2 and gives 3. At
    // the int64 maximum the result stays at that value.
    const Case cases[] = {
        {R"({})", 0},
        {R"({"a":{"starred":true,"starredOrder":0},"b":{"starred":true,"starredOrder":3}})", 4},
        {R"({"a":{"starred":true,"starredOrder":2.5}})", 0},
        {R"({"a":{"starred":true,"starredOrder":2.0}})", 3},
        {R"({"a":{"starred":false,"starredOrder":7},"b":{"starred":1,"starredOrder":8}})", 0},
        {R"({"x":{"starred":true,"starredOrder":9},"a":{"starred":true,"starredOrder":1}})", 2},
        {R"({"a":{"starred":true,"starredOrder":1e300},"b":"junk"})", 0},
        {R"({"a":{"starred":true,"starredOrder":9223372036854775807}})", 9223372036854775807},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderMetadataOperations::nextStarredOrder(parse(c.metadata), "x"), c.expected)
            << c.metadata;
    }
}

TEST_F(FolderMetadataTest, SetStarredTable) {
    struct Case {
        const char* current;
        bool value;
        const char* expectedEntry;  // without dateModified
    };
    // Setting true keeps an existing order and gives a new star the largest order plus one (6 →
    // 7); setting false keeps any order and adds none.
    const Case cases[] = {
        {R"({"f":{"starred":true,"starredOrder":2}})", true, R"({"starred":true,"starredOrder":2})"},
        {R"({})", false, R"({"starred":false})"},
        {R"({"f":{"starred":true,"starredOrder":2}})", false, R"({"starred":false,"starredOrder":2})"},
        {R"({"g":{"starred":true,"starredOrder":6}})", true, R"({"starred":true,"starredOrder":7})"},
    };
    for (const auto& c : cases) {
        json::object operation{{"type", "setFolderStarred"}, {"folderId", "f"}, {"value", c.value}};
        auto result = FolderMetadataOperations::apply("setFolderStarred", operation,
                                                      json::value(parse(c.current)), clock);
        // A copy, so dateModified can be erased before the rest is compared exactly.
        json::object entry = result.at("f").as_object();
        EXPECT_DOUBLE_EQ(entry.at("dateModified").as_double(), kNowMs) << c.current;
        entry.erase("dateModified");
        EXPECT_EQ(entry, parse(c.expectedEntry)) << c.current;
    }
}

TEST_F(FolderMetadataTest, ReorderMovesAndRenumbersTheStarredFolders) {
    // c at order 9 is moved among a (0) and b (4); u is not starred and must stay as given.
    const char* metadata = R"({
        "a":{"starred":true,"starredOrder":0},
        "b":{"starred":true,"starredOrder":4},
        "c":{"starred":true,"starredOrder":9,"title":"keep"},
        "u":{"starred":false,"starredOrder":1,"dateModified":5}})";
    struct Case {
        std::int64_t newIndex;
        std::vector<std::string> order;
    };
    // A newIndex below 0 acts as 0, and one past the end acts as the last place. Either way the
    // starred folders are renumbered 0, 1, 2, and each gets the new dateModified.
    const Case cases[] = {
        {-5, {"c", "a", "b"}},
        {0, {"c", "a", "b"}},
        {1, {"a", "c", "b"}},
        {99, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        auto result =
            FolderMetadataOperations::reorderStarredFolders(parse(metadata), "c", c.newIndex, clock);
        for (size_t i = 0; i < c.order.size(); ++i) {
            const json::object& entry = result.at(c.order[i]).as_object();
            EXPECT_EQ(order(result, c.order[i]), static_cast<std::int64_t>(i))
                << c.newIndex << " " << c.order[i];
            EXPECT_DOUBLE_EQ(entry.at("dateModified").as_double(), kNowMs);
        }
        EXPECT_EQ(result.at("c").as_object().at("title"), json::value("keep"));
        // The unstarred entry keeps its order 1 and its old dateModified.
        EXPECT_EQ(result.at("u"), parse(metadata).at("u"));
    }
}

TEST_F(FolderMetadataTest, ReorderSortsTiesByCreationThenId) {
    // "y" and "x" share order 1; "n2" and "n1" have none and come last.
    const char* metadata = R"({
        "n2":{"starred":true,"dateCreated":1},
        "y":{"starred":true,"starredOrder":1,"dateCreated":10},
        "x":{"starred":true,"starredOrder":1,"dateCreated":10},
        "n1":{"starred":true,"dateCreated":1},
        "early":{"starred":true,"starredOrder":1,"dateCreated":2},
        "first":{"starred":true,"starredOrder":0}})";
    // Moving "first" to where it already is renumbers everything in sort order.
    auto result = FolderMetadataOperations::reorderStarredFolders(parse(metadata), "first", 0, clock);
    // early, x and y share order 1. early comes first with dateCreated 2 against 10, and x comes
    // before y by id. n1 and n2 have no order, so they follow, sorted by id because their dates
    // are equal.
    const std::vector<std::string> expected{"first", "early", "x", "y", "n1", "n2"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(order(result, expected[i]), static_cast<std::int64_t>(i)) << expected[i];
    }
}

TEST_F(FolderMetadataTest, ReorderOfAFolderThatIsNotStarredChangesNothing) {
    const json::object metadata = parse(R"({"a":{"starred":true,"starredOrder":3},"u":{"starred":false}})");
    for (const char* id : {"u", "missing"}) {
        // Nothing is renumbered and no dateModified is written, so the result equals the input.
        EXPECT_EQ(FolderMetadataOperations::reorderStarredFolders(metadata, id, 0, clock), metadata) << id;
    }
}

TEST_F(FolderMetadataTest, NewIndexIsReadAsAWholeNumber) {
    const std::string current =
        R"({"a":{"starred":true,"starredOrder":0},"b":{"starred":true,"starredOrder":1},
                                    "c":{"starred":true,"starredOrder":2}})";
    // 2.0 is a whole number, so "a" moves to the last of three places with order 2.
    auto result = apply(R"({"type":"setFolderStarredOrder","folderId":"a","newIndex":2.0})",
                        json::value(parse(current)));
    EXPECT_EQ(order(result, "a"), 2);
    // A fraction, a text, numbers beyond int64 and a missing key all count as a missing newIndex;
    // 18446744073709551615 fits only an unsigned 64-bit integer.
    for (const char* operation :
         {R"({"type":"setFolderStarredOrder","folderId":"a","newIndex":2.5})",
          R"({"type":"setFolderStarredOrder","folderId":"a","newIndex":"2"})",
          R"({"type":"setFolderStarredOrder","folderId":"a","newIndex":1e300})",
          R"({"type":"setFolderStarredOrder","folderId":"a","newIndex":18446744073709551615})",
          R"({"type":"setFolderStarredOrder","folderId":"a"})"}) {
        try {
            apply(operation, json::value(parse(current)));
            ADD_FAILURE() << operation;
        } catch (const MetadataOperationError& error) {
            EXPECT_EQ(error, MetadataOperationError::missingParameter("newIndex")) << operation;
        }
    }
}

TEST_F(FolderMetadataTest, RefusedOperationsAndTheirTexts) {
    struct Case {
        const char* operation;
        const char* text;
    };
    const Case cases[] = {
        {R"({"type":"renameFolder"})", R"(unknownOperation("renameFolder"))"},
        {R"({"type":"ToggleFolderStarred","folderId":"f"})", R"(unknownOperation("ToggleFolderStarred"))"},
        {R"({"type":"toggleFolderStarred"})", R"(missingParameter("folderId"))"},
        {R"({"type":"setFolderStarred","folderId":7,"value":true})", R"(missingParameter("folderId"))"},
        {R"({"type":"setFolderStarred","folderId":"f"})", R"(missingParameter("value"))"},
        {R"({"type":"setFolderStarred","folderId":"f","value":1})", R"(missingParameter("value"))"},
        {R"({"type":"set\"Odd\\\n"})", R"(unknownOperation("set\"Odd\\\n"))"},
        {R"({"type":"bell\u0007"})", R"(unknownOperation("bell\u{7}"))"},
    };
    for (const auto& c : cases) {
        try {
            apply(c.operation, std::nullopt);
            ADD_FAILURE() << c.operation;
        } catch (const MetadataOperationError& error) {
            EXPECT_EQ(error.text(), c.text) << c.operation;
        }
    }
}

// Run as the transform of a coordinated modify, as both processes do.
TEST_F(FolderMetadataTest, RunsAsTheTransformOfAModify) {
    // A fresh directory holds the stored file for this test only.
    quorvane::testing::TempDir dir;
    AppGroupManager manager(dir.path());
    json::object operation = parse(R"({"type":"toggleFolderStarred","folderId":"f1"})");
    // Two toggles through the stored value: the first creates f1 starred with order 0, and the
    // second reads it back and unstars it, keeping order 0.
    for (int i = 0; i < 2; ++i) {
        auto result = manager.modifyStorageValue(
            "storage_quorvane_metadata_folders.json", [&](const std::optional<json::value>& current) {
                return json::value(
                    FolderMetadataOperations::apply("toggleFolderStarred", operation, current, clock));
            });
        // modifyStorageValue must report success for each write.
        ASSERT_TRUE(result);
    }
    // Reads back what the second modify wrote.
    auto stored = manager.readJSON("storage_quorvane_metadata_folders.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("f1").as_object().at("starred"), json::value(false));
    EXPECT_EQ(stored->at("f1").as_object().at("starredOrder"), json::value(0));
}

}  // namespace
}  // namespace quorvane
