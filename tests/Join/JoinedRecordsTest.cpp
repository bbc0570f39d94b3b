/*
 * Checks the value semantics of the join records: which fields count in equality for bookmarks,
 * folders, items, root folders and child refs, and that the hashes of OriginId and
 * FolderDestination agree with that equality. Text is compared canonically, so composed and
 * decomposed spellings of the same name are equal. The JSON tests fix the encoded shape of
 * FolderDestination and OriginId and, for OriginId, the kind, coding path and message of each
 * decoding error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "Join/JoinedRecords.hpp"
#include "JoinTestSupport.hpp"

namespace quorvane {
namespace {

// The same word spelled with a precomposed é and with e plus a combining accent: different bytes
// that compare equal canonically.
const std::string kComposed = "caf\u00e9";
const std::string kDecomposed = "cafe\u0301";

// A bookmark in folder f1 with name, tags, notes and dateModified set away from their defaults, so
// changing them in a case is a real change.
JoinedBookmark bookmark(std::string id = "b1") {
    JoinedBookmark b = testing::makeBookmark(std::move(id), {"f1"});
    b.name = "Name";
    b.tags = {"a"};
    b.notes = "n";
    b.dateModified = 2;
    return b;
}

JoinedFolder folder(std::string id = "f1") {
    // One bookmark child and parent p, so itemCount starts at 1.
    return testing::makeFolder(std::move(id), {ChildRef{"bookmark", "b1"}}, false, "p");
}

// Each case copies a base bookmark, applies one change and states whether the copy still equals
// it; of the fields tried, only id, name, url, status, starred and isCloudOrigin make a
// difference.
TEST(JoinedBookmarkEquality, OnlyRowFieldsCount) {
    struct Case {
        const char* change;
        std::function<void(JoinedBookmark&)> apply;
        bool equal;
    };
    const Case cases[] = {
        {"urlKey", [](auto& b) { b.urlKey = "other"; }, true},
        {"tags",
         [](auto& b) {
             b.tags = {"x", "y"};
         },
         true},
        {"notes", [](auto& b) { b.notes = "other"; }, true},
        {"dateModified", [](auto& b) { b.dateModified = 99; }, true},
        {"externalRefs",
         [](auto& b) {
             b.externalRefs["k"] = ExternalRef{"bookmark", "x", nullptr, "t", std::nullopt};
         },
         true},
        {"folders", [](auto& b) { b.folders = {}; }, true},
        {"name composed vs decomposed", [](auto& b) { b.name = kDecomposed; }, true},
        {"id", [](auto& b) { b.id = "b2"; }, false},
        {"name", [](auto& b) { b.name = "Other"; }, false},
        {"url", [](auto& b) { b.url = "https://example.org/"; }, false},
        {"status", [](auto& b) { b.status = "trashed"; }, false},
        {"starred", [](auto& b) { b.starred = true; }, false},
        {"isCloudOrigin", [](auto& b) { b.isCloudOrigin = true; }, false},
    };
    for (const auto& c : cases) {
        JoinedBookmark a = bookmark();
        // Giving the base the composed name makes the decomposed case change only the Unicode
        // form.
        a.name = kComposed;
        JoinedBookmark b = a;
        c.apply(b);
        EXPECT_EQ(a == b, c.equal) << c.change;
    }
}

// The first case shows itemCount, not children, is compared: makeFolder set itemCount to 1, and
// swapping in one different child leaves it at 1, so the folders stay equal.
TEST(JoinedFolderEquality, OnlyIdentityPlaceStarAndCountCount) {
    struct Case {
        const char* change;
        std::function<void(JoinedFolder&)> apply;
        bool equal;
    };
    const Case cases[] = {
        {"children, same count",
         [](auto& f) {
             f.children = {ChildRef{"folder", "z"}};
         },
         true},
        {"level", [](auto& f) { f.level = 5; }, true},
        {"color", [](auto& f) { f.color = "#000000"; }, true},
        {"dateModified", [](auto& f) { f.dateModified = 7; }, true},
        {"parentId decomposed", [](auto& f) { f.parentId = kDecomposed; }, true},
        {"parentId absent", [](auto& f) { f.parentId = std::nullopt; }, false},
        {"starredOrder present", [](auto& f) { f.starredOrder = 0; }, false},
        {"itemCount", [](auto& f) { f.itemCount = 2; }, false},
        {"isSyncRoot", [](auto& f) { f.isSyncRoot = true; }, false},
        {"isCloudSyncRoot", [](auto& f) { f.isCloudSyncRoot = true; }, false},
        {"starred", [](auto& f) { f.starred = true; }, false},
        {"name", [](auto& f) { f.name = "x"; }, false},
    };
    for (const auto& c : cases) {
        JoinedFolder a = folder();
        // A decomposed parentId still equals this composed one, but an absent parentId does not.
        a.parentId = kComposed;
        JoinedFolder b = a;
        c.apply(b);
        EXPECT_EQ(a == b, c.equal) << c.change;
    }
}

// Both items carry the id same, so their inequality can come only from one holding a bookmark and
// the other a folder.
TEST(JoinedItemEquality, ABookmarkNeverEqualsAFolder) {
    const JoinedItem asBookmark{bookmark("same")};
    const JoinedItem asFolder{folder("same")};
    EXPECT_EQ(asBookmark.id(), "same");
    EXPECT_EQ(asFolder.id(), "same");
    EXPECT_FALSE(asBookmark == asFolder);
    EXPECT_TRUE(asBookmark == JoinedItem{bookmark("same")});
    EXPECT_TRUE(asBookmark.isBookmark());
    EXPECT_NE(asFolder.folder(), nullptr);
}

// A RootFolder differs when any field changes, color and cloudSourceDeviceId included.
TEST(RootFolderEquality, AllFieldsCount) {
    const RootFolder root{"r", "Mac Safari", "#6c757d", false, 3, true, false, std::nullopt};
    RootFolder other = root;
    EXPECT_EQ(root, other);
    other.color = "#000000";
    EXPECT_NE(root, other);
    other = root;
    other.cloudSourceDeviceId = "d";
    EXPECT_NE(root, other);
}

TEST(ChildRefEquality, TypeAndIdCanonically) {
    // Ids compare canonically; refs with one id but different types differ.
    EXPECT_EQ((ChildRef{"folder", kComposed}), (ChildRef{"folder", kDecomposed}));
    EXPECT_NE((ChildRef{"folder", "a"}), (ChildRef{"bookmark", "a"}));
}

// Decoding ignores unknown keys but needs an object with a string id: a missing id, a numeric id
// or a bare string each throws JsonDecodingError.
TEST(FolderDestinationJson, RoundTripsAndIgnoresOtherKeys) {
    const FolderDestination destination{"abc"};
    EXPECT_EQ(serializeJson(destination.toJson()), R"({"id":"abc"})");
    EXPECT_EQ(FolderDestination::fromJson(*parseJson(R"({"id":"abc","x":1})")), destination);
    EXPECT_THROW(FolderDestination::fromJson(*parseJson(R"({"x":1})")), JsonDecodingError);
    EXPECT_THROW(FolderDestination::fromJson(*parseJson(R"({"id":1})")), JsonDecodingError);
    EXPECT_THROW(FolderDestination::fromJson(*parseJson(R"("abc")")), JsonDecodingError);
}

// home encodes as an empty object under its case name; starred puts its text under the key _0.
TEST(OriginIdJson, EncodesBothCases) {
    EXPECT_EQ(serializeJson(OriginId::home().toJson()), R"({"home":{}})");
    EXPECT_EQ(serializeJson(OriginId::starred("abc").toJson()), R"({"starred":{"_0":"abc"}})");
    EXPECT_EQ(OriginId::fromJson(OriginId::starred("abc").toJson()), OriginId::starred("abc"));
    EXPECT_EQ(OriginId::fromJson(OriginId::home().toJson()), OriginId::home());
}

// Each row gives either the OriginId it must decode to or the error kind and coding path it must
// raise; a null description skips the message and typeName checks.
TEST(OriginIdJson, DecodingTable) {
    using Kind = JsonDecodingError::Kind;
    struct Case {
        const char* document;
        std::optional<OriginId> result;
        Kind kind;
        std::vector<std::string> path;
        const char* description;
    };
    // Prefix passed to fromJson; every error path starts with it, and errors inside a case add the
    // case name and then _0.
    const std::vector<std::string> at{"state", "origin"};
    const std::vector<std::string> home{"state", "origin", "home"};
    const std::vector<std::string> starred{"state", "origin", "starred"};
    // Only home and starred count toward the one-key rule: an extra key such as other is ignored,
    // while none or both of them raise the key-count error at the origin path.
    const Case cases[] = {
        {R"({"home":{}})", OriginId::home(), {}, {}, ""},
        {R"({"home":{"ignored":1},"other":2})", OriginId::home(), {}, {}, ""},
        {R"({"starred":{"_0":"abc"},"x":null})", OriginId::starred("abc"), {}, {}, ""},
        {R"({})", std::nullopt, Kind::typeMismatch, at, "Invalid number of keys found, expected one."},
        {R"({"x":{}})", std::nullopt, Kind::typeMismatch, at, "Invalid number of keys found, expected one."},
        {R"({"home":{},"starred":{"_0":"a"}})", std::nullopt, Kind::typeMismatch, at,
         "Invalid number of keys found, expected one."},
        {R"({"home":1})", std::nullopt, Kind::typeMismatch, home, nullptr},
        {R"({"starred":{}})", std::nullopt, Kind::keyNotFound, starred, nullptr},
        {R"({"starred":{"_0":5}})",
         std::nullopt,
         Kind::typeMismatch,
         {"state", "origin", "starred", "_0"},
         nullptr},
        {R"({"starred":"abc"})", std::nullopt, Kind::typeMismatch, starred, nullptr},
        {R"([1])", std::nullopt, Kind::typeMismatch, at, nullptr},
    };
    for (const auto& c : cases) {
        const json::value document = *parseJson(c.document);
        if (c.result) {
            EXPECT_EQ(OriginId::fromJson(document, at), *c.result) << c.document;
            continue;
        }
        try {
            OriginId::fromJson(document, at);
            ADD_FAILURE() << "decoded " << c.document;
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.document;
            EXPECT_EQ(error.codingPath(), c.path) << c.document;
            if (c.description != nullptr) {
                EXPECT_EQ(error.debugDescription(), c.description) << c.document;
                EXPECT_EQ(error.typeName(), "OriginId");
            }
        }
    }
}

TEST(RecordHashing, AgreesWithCanonicalEquality) {
    // Stored under the composed text but found through the decomposed one, which needs equal
    // hashes for canonically equal values.
    std::unordered_set<OriginId> origins{OriginId::home(), OriginId::starred(kComposed)};
    EXPECT_TRUE(origins.contains(OriginId::starred(kDecomposed)));
    EXPECT_FALSE(origins.contains(OriginId::starred("other")));
    std::unordered_set<FolderDestination> destinations{FolderDestination{kDecomposed}};
    EXPECT_TRUE(destinations.contains(FolderDestination{kComposed}));
}

}  // namespace
}  // namespace quorvane
