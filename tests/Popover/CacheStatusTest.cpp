/*
 * Checks scanCacheStatus, a streamed scan for the top-level "permissionStatus" field, against
 * cacheStatusOf applied to the fully parsed object. Each row must agree with the parse and with a
 * fixed shape and decoded status. Shape notAnObject covers anything that is not exactly one
 * well-formed JSON object: trailing data, trailing commas, comments, truncation or invalid UTF-8.
 * Shape noKey means the key is absent at top level, even if it appears nested; notText means the
 * value is not a string. Further tests cover the exact grant text, very long values, and values
 * cut where one read piece ends.
 */
#include "Popover/CacheStatus.hpp"

#include <gtest/gtest.h>

#include "Support/CutStrings.hpp"

namespace quorvane {
namespace {

// The streamed scan must tell every document apart exactly as a full parse does.
TEST(CacheStatusTest, ScanAgreesWithTheParsedDocument) {
    struct Row {
        const char* text;
        CacheStatus::Shape shape;
        const char* status;
    };
    using Shape = CacheStatus::Shape;
    const Row rows[] = {
        {"", Shape::notAnObject, ""},
        {"   ", Shape::notAnObject, ""},
        {"[]", Shape::notAnObject, ""},
        {"\"granted\"", Shape::notAnObject, ""},
        {"{", Shape::notAnObject, ""},
        {"{} x", Shape::notAnObject, ""},
        {"{}{}", Shape::notAnObject, ""},
        {R"({"permissionStatus": "granted",})", Shape::notAnObject, ""},
        {R"({"permissionStatus": "granted" /* c */})", Shape::notAnObject, ""},
        {"{\"permissionStatus\": \"gr\xff\"}", Shape::notAnObject, ""},
        {" {} \n", Shape::emptyObject, ""},
        {R"({"tree": []})", Shape::noKey, ""},
        {R"({"nested": {"permissionStatus": "granted"}})", Shape::noKey, ""},
        {R"({"permissionStatus": 7})", Shape::notText, ""},
        {R"({"permissionStatus": null})", Shape::notText, ""},
        {R"({"permissionStatus": {"permissionStatus": "granted"}})", Shape::notText, ""},
        {R"({"permissionStatus": ["granted"]})", Shape::notText, ""},
        {R"({"permissionStatus": "granted"})", Shape::text, "granted"},
        {R"({"permissionStatus": ""})", Shape::text, ""},
        {R"({"permissionStatus": "denied", "tree": [{"permissionStatus": "x"}]})", Shape::text, "denied"},
        {R"({"permission\u0053tatus": "gr\u0061nted"})", Shape::text, "granted"},
        {R"({"permissionStatus": "granted", "permissionStatus": "denied"})", Shape::text, "denied"},
        {R"({"permissionStatus": "granted", "permissionStatus": 1})", Shape::notText, ""},
        {R"({"permissionStatus": 1, "permissionStatus": "granted"})", Shape::text, "granted"},
        {R"({"permissionStatus": "a\"b\\c\u00e9"})", Shape::text, "a\"b\\c\xc3\xa9"},
    };
    for (const Row& row : rows) {
        const CacheStatus scanned = scanCacheStatus(row.text);
        std::optional<json::object> parsed;
        // parsed stays empty when parsing fails or the value is not an object, and cacheStatusOf
        // must then give the same notAnObject result as the scan.
        if (auto value = parseJson(row.text); value && value->is_object()) {
            parsed = value->get_object();
        }
        EXPECT_EQ(scanned, cacheStatusOf(parsed)) << row.text;
        EXPECT_EQ(scanned.shape, row.shape) << row.text;
        EXPECT_EQ(scanned.status, row.status) << row.text;
    }
}

// granted() holds only for the exact, case-sensitive string "granted"; a true boolean does not
// grant.
TEST(CacheStatusTest, OnlyTheTextGrantedGrants) {
    EXPECT_TRUE(scanCacheStatus(R"({"permissionStatus":"granted"})").granted());
    EXPECT_FALSE(scanCacheStatus(R"({"permissionStatus":"Granted"})").granted());
    EXPECT_FALSE(scanCacheStatus(R"({"permissionStatus":true})").granted());
}

// Two 100,000-character values, each far larger than one read piece; the second must win as the
// last duplicate.
TEST(CacheStatusTest, LongStatusSplitAcrossParts) {
    const std::string status(100'000, 's');
    const std::string text =
        R"({"permissionStatus":")" + status + R"(", "permissionStatus":")" + status + "\"}";
    EXPECT_EQ(scanCacheStatus(text).status, status);
}

// The scan reads the cache in the pieces a streamed read ships with: a
// status of more than 4 KiB cut inside its first characters where the first
// piece ends reads as the parsed document. (Smaller pieces are the top-field
// scan's own tests.)
TEST(CacheStatusTest, ALongStatusCutBetweenPiecesReadsAsTheParsedDocument) {
    // Each named case from cutStrings is placed after the prefix with the kJsonPieceSize piece
    // boundary inside it. The expected value comes from the parsed document, so escapes inside the
    // cut are checked by agreement rather than by a fixed string.
    for (const testing::CutString& cut : testing::cutStrings()) {
        SCOPED_TRACE(cut.name);
        const std::string text =
            testing::placeCutString(R"({"tree":[],"permissionStatus":)", 0, kJsonPieceSize, cut, "}");
        const CacheStatus scanned = scanCacheStatus(text);
        // as_object() is only reached because every built text is a valid object, as the
        // text-shape check below also requires.
        EXPECT_EQ(scanned, cacheStatusOf(parseJson(text)->as_object()));
        EXPECT_EQ(scanned.shape, CacheStatus::Shape::text);
    }
}

}  // namespace
}  // namespace quorvane
