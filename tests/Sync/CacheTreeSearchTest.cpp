/*
 * Compares two ways of answering the same four reads of a bookmarks cache: the streamed functions
 * fed by a JsonTextReader, and their counterparts over the document that parseJson builds.
 * streamedReads and parsedReads each turn one text into the same list of lines. expectSameReads
 * parses once and then compares whole lists for each piece size. cases() supplies hand-written odd
 * caches, every timestamp in a table placed both first and after an earlier one, and documents
 * nested to kJsonMaxDepth and one level past it. Further tests cut the sample cache at every
 * length, make the reader fail partway, and place long strings across piece boundaries.
 */
#include "Sync/CacheTreeSearch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Support/CutStrings.hpp"

namespace quorvane {
namespace {

// The reads of "checkPermission", "waitForUpdate", "get" and "getChildren"
// straight from the cache's bytes, each beside the same read of the parsed
// document, over caches whole, damaged and odd. Each text is also read in
// pieces of a few bytes, so that keys, texts and numbers are cut between two
// reads of the file.

constexpr std::string_view kStampKeys[] = {"timestamp", "permissionStatus"};
// The largest size_t stands for reading the text in one piece, which the tests below call whole;
// pieces of 1 and 7 bytes split keys, texts and numbers at many points.
constexpr std::size_t kPieceSizes[] = {std::size_t(-1), 1, 7};
// Ids looked up in every case: some present in kCache, some absent, the empty id, the root's id,
// and the same accented word both composed and decomposed. Those two differ in bytes, so both
// reads must agree on which of them match.
const std::vector<std::string> kIds = {"a", "b", "c", "x", "", "root____", "caf\u00e9", "cafe\u0301"};

// A value with its kind, so that 1, 1.0 and "1" differ; a list or an
// object is told by its kind alone.
std::string describe(const std::optional<json::value>& value) {
    // No value at all prints differently from a JSON null, which falls to the default branch.
    if (!value) {
        return "absent";
    }
    switch (value->kind()) {
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
        default:
            // Scalars print as kind name and serialized value, so an integer 1 gives "int64 1"
            // while the text "1" gives a string line.
            return std::string(json::to_string(value->kind())) + " " + serializeJson(*value);
    }
}

// Every read of one text, the streamed way or the parsed way, as one line each.
std::vector<std::string> streamedReads(std::string_view text, std::size_t pieceSize,
                                       const std::vector<std::string>& ids) {
    std::vector<std::string> lines;
    // One pass over a fresh reader collects both stamp keys; values[0] and values[1] follow the
    // order of kStampKeys.
    const JsonTopFields fields = scanJsonTopFields(jsonTextReader(text, pieceSize), kStampKeys);
    // This summary must match the one parsedReads builds at the same step: "object" or "none", "
    // empty" only for {}, then both values.
    lines.push_back(std::string(fields.isObject ? "object" : "none") + (fields.isEmpty ? " empty" : "") +
                    ", " + describe(fields.values[0]) + ", " + describe(fields.values[1]));
    for (const std::string& id : ids) {
        // Every search gets its own reader over the text, so no read depends on where an earlier
        // one stopped.
        auto node = findCacheNode(jsonTextReader(text, pieceSize), id);
        lines.push_back("get " + id + ": " + (node ? serializeJson(*node) : "null"));
        lines.push_back("getChildren " + id + ": " +
                        serializeJson(findCacheChildren(jsonTextReader(text, pieceSize), id)));
    }
    return lines;
}

std::vector<std::string> parsedReads(std::string_view text, const std::vector<std::string>& ids) {
    std::vector<std::string> lines;
    auto value = parseJson(text);
    // Text that fails to parse, or whose top is not an object, leaves document null. The summary
    // then reads "none" with both values absent, and the streamed scan must report the same for
    // such texts.
    const json::object* document = value && value->is_object() ? &value->get_object() : nullptr;
    // Copies the found field into an optional, so describe sees the same type as the streamed
    // values.
    auto field = [&](std::string_view key) -> std::optional<json::value> {
        const json::value* found = document != nullptr ? jsonField(*document, key) : nullptr;
        return found != nullptr ? std::optional(*found) : std::nullopt;
    };
    lines.push_back(std::string(document != nullptr ? "object" : "none") +
                    (document != nullptr && document->empty() ? " empty" : "") + ", " +
                    describe(field("timestamp")) + ", " + describe(field("permissionStatus")));
    // Without a document, or when jsonObjectArray gives null, each id reads as "null" with an
    // empty children list; the streamed search must answer the same.
    const json::array* tree = document != nullptr ? jsonObjectArray(*document, "tree") : nullptr;
    for (const std::string& id : ids) {
        const json::object* node = tree != nullptr ? findCacheNode(*tree, id) : nullptr;
        lines.push_back("get " + id + ": " + (node != nullptr ? serializeJson(*node) : "null"));
        lines.push_back("getChildren " + id + ": " +
                        serializeJson(tree != nullptr ? findCacheChildren(*tree, id) : json::array()));
    }
    return lines;
}

void expectSameReads(std::string_view text, std::span<const std::size_t> pieceSizes = kPieceSizes,
                     const std::vector<std::string>& ids = kIds) {
    // The parsed side does not depend on piece size, so it is computed once and compared with
    // every streamed read.
    const std::vector<std::string> parsed = parsedReads(text, ids);
    for (const std::size_t pieceSize : pieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        EXPECT_EQ(streamedReads(text, pieceSize, ids), parsed);
    }
}

// Id "x" appears three times: inside b's "extra" value, which is no child list, under g, and at
// the top. Both reads must agree on which of them get returns. "a" is absent, "c" is an empty
// folder, "y" has no children key, and the numbers include 1.7e12 and 0.1.
constexpr const char* kCache = R"({"timestamp":1700000000000,"permissionStatus":"granted","tree":[
  {"id":"root____","type":"folder","title":"","children":[
    {"id":"f1","type":"folder","title":"One","dateAdded":1.7e12,"children":[
      {"id":"b","type":"bookmark","title":"B","url":"https://b.example/","extra":{"k":[1,{"id":"x"}]}},
      {"id":"c","type":"folder","title":"Empty","children":[]}]},
    {"id":"g","type":"folder","title":"G","children":[{"id":"x","type":"folder","children":[]}]},
    {"id":"x","type":"folder","title":"Second x","children":[{"id":"y","n":0.1}]}]}]})";

// SCOPED_TRACE prints name, and TheDeepestDocumentIsReadAndADeeperOneIsNot also uses it to pick
// the deep cases back out.
struct Case {
    std::string name;
    std::string text;
    // A deep text is read whole only: in pieces of a byte it takes minutes
    // with the sanitizers.
    bool wholeOnly = false;
};

std::vector<Case> cases() {
    std::vector<Case> list = {
        {"a whole cache", kCache},
        {"an id after its children, given twice",
         R"({"tree":[{"id":"b","children":[{"id":"a","children":[{"id":"c"}]}],"id":"x","children":[{"id":"c"}]}]})"},
        {"children given twice, the last not a list",
         R"({"tree":[{"id":"a","children":[{"id":"b","children":[{"id":"c"}]}],"children":{"id":"c"}}]})"},
        {"children not all objects",
         R"({"tree":[{"id":"a","children":[{"id":"b"},1]},{"id":"b","children":[{"id":"c"}]}]})"},
        {"a later tree replaces the first",
         R"({"tree":[{"id":"a","children":[{"id":"b"}]}],"tree":[{"id":"x"}]})"},
        {"a later tree that is no list", R"({"tree":[{"id":"a"}],"tree":5})"},
        {"a tree with a scalar", R"({"tree":[{"id":"a"},3]})"},
        {"a tree that is one object", R"({"tree":{"id":"a"}})"},
        {"escaped keys and ids",
         R"({"t\u0069mestamp":5,"tr\u0065e":[{"\u0069d":"caf\u00e9","children":[{"id":"a\u0000"}],"ch\u0069ldren":[{"id":"b"}]}]})"},
        {"composed and decomposed ids",
         "{\"tree\":[{\"id\":\"cafe\u0301\",\"children\":[]},{\"id\":\"caf\u00e9\",\"children\":[{\"id\":"
         "\"a\"}]}]}"},
        {"an empty folder before a full one",
         R"({"tree":[{"id":"r","children":[{"id":"b","children":[]},{"id":"b","children":[{"id":"c"}]}]},)"
         R"({"id":"b","children":[{"id":"x"}]}]})"},
        {"an empty folder at the top", R"({"tree":[{"id":"b"},{"id":"b","children":[{"id":"c"}]}]})"},
        {"white space inside nodes, empty nodes, and matches deep below others",
         "{\"tree\":[ { \n\t\"id\":\"r\",\"children\":[{},{ \"title\" :\"t\",\"id\":\"a\",\"children\":[{\"id\":"
         "\"q\"},{\r\"id\":\"r\"}]}]},{}, {\"x\":{\"id\":\"b\"},\"children\":[{\"children\":[{\"id\":\"b\"}]}]}]}"},
        {"the id of the document itself", R"({"id":"a","tree":[],"children":[{"id":"a"}]})"},
        {"invalid UTF-8 in a title", "{\"tree\":[{\"id\":\"a\",\"title\":\"\xff\"}],\"timestamp\":1}"},
        {"invalid UTF-8 in an id", "{\"tree\":[{\"id\":\"\xc3\"}]}"},
        {"an empty object", "{}"},
        {"white space around", " \n{\"timestamp\":2,\"tree\":[{\"id\":\"a\"}]}\t\r\n "},
        {"text after the object", R"({"timestamp":2,"tree":[{"id":"a"}]} x)"},
        {"two objects", R"({"timestamp":2}{"timestamp":3})"},
        {"a list", R"([{"timestamp":2,"tree":[]}])"},
        {"a text", R"("timestamp")"},
        {"nothing", ""},
        {"a comment", R"({"timestamp":2 /* no */})"},
        {"a trailing comma", R"({"timestamp":2,"tree":[{"id":"a"},]})"},
        {"a status given twice", R"({"permissionStatus":"granted","permissionStatus":"denied"})"},
        {"a status that is a list, then a text",
         R"({"permissionStatus":["granted"],"permissionStatus":"granted"})"},
        {"a status that is a text, then an object",
         R"({"permissionStatus":"granted","permissionStatus":{"a":1}})"},
        {"a status of escapes", R"({"permissionStatus":"gr\u0061nted\n"})"},
        {"the keys nested only", R"({"x":{"timestamp":1,"permissionStatus":"granted","tree":[{"id":"a"}]}})"},
    };
    // Each stamp is placed as the first timestamp and again after an earlier timestamp of 5.
    // Besides numbers at the integer and double limits and values of other kinds, this checks that
    // both reads choose the same of two duplicate keys. The last three entries are not valid JSON
    // numbers.
    const char* stamps[] = {"1",
                            "-1",
                            "0",
                            "1.5",
                            "1e300",
                            "1e400",
                            "-1e400",
                            "1E2",
                            "0.1e1",
                            "1699999999999.9",
                            "18446744073709551615",
                            "18446744073709551616",
                            "9223372036854775807",
                            "-9223372036854775808",
                            "-9223372036854775809",
                            "0.30000000000000004",
                            "2.2250738585072011e-308",
                            "\"1\"",
                            "true",
                            "false",
                            "null",
                            "[]",
                            "[1]",
                            "{}",
                            "{\"timestamp\":1}",
                            "01",
                            "1.",
                            "-"};
    for (const char* stamp : stamps) {
        list.push_back(
            {"a timestamp of " + std::string(stamp),
             std::string(R"({"timestamp":)") + stamp + R"(,"permissionStatus":"granted","tree":[]})"});
        // Here the stamp follows "tree" and a first timestamp, so it is a later duplicate of the
        // key.
        list.push_back({"a timestamp of 5, then " + std::string(stamp),
                        std::string(R"({"timestamp":5,"tree":[],"timestamp":)") + stamp + "}"});
    }
    // As deep as a document may be, and one level deeper.
    for (const std::size_t depth : {kJsonMaxDepth, kJsonMaxDepth + 1}) {
        std::string deep = R"({"timestamp":1,"tree":[)";
        // The top object and "tree" take two levels, and each node adds two more: its object and
        // its children list. Depth 7 gives (7 - 2) / 2 = 2 nodes, which reach 6 levels.
        const std::size_t nodes = (depth - 2) / 2;
        for (std::size_t i = 0; i < nodes; ++i) {
            deep += R"({"id":"a","children":[)";
        }
        // An odd depth is one level short after the node pairs, so an empty list inside the
        // innermost children makes it up: depth 7 ends at 7.
        deep += std::string(depth % 2 == 0 ? "" : "[]");
        for (std::size_t i = 0; i < nodes; ++i) {
            // Closes each node's children list and then its object, innermost first.
            deep += "]}";
        }
        // Closes "tree" and the top object.
        deep += "]}";
        // Marked whole only, so these texts are never read in pieces of 1 or 7 bytes.
        list.push_back({"nested " + std::to_string(depth) + " deep", deep, true});
    }
    return list;
}

TEST(CacheTreeSearchTest, StreamedReadsAnswerAsTheParsedDocument) {
    // One piece of the largest size, meaning the whole text at once.
    static constexpr std::size_t whole[] = {std::size_t(-1)};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        expectSameReads(c.text, c.wholeOnly ? std::span<const std::size_t>(whole) : kPieceSizes);
    }
}

TEST(CacheTreeSearchTest, ACacheCutAnywhereReadsAsTheParsedDocument) {
    const std::string cache = kCache;
    // Every prefix from the empty text to the whole cache, so the cut falls inside each key, text,
    // number and bracket in turn; only the full length is valid JSON.
    for (std::size_t length = 0; length <= cache.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        // Only whole and 7-byte pieces here, since every prefix is read for every id in kIds.
        static constexpr std::size_t pieceSizes[] = {std::size_t(-1), 7};
        expectSameReads(std::string_view(cache).substr(0, length), pieceSizes);
    }
}

TEST(CacheTreeSearchTest, TheDeepestDocumentIsReadAndADeeperOneIsNot) {
    const std::vector<Case> all = cases();
    // Looks a text up by the name cases() gives it; an unknown depth yields the empty text.
    const auto deep = [&](std::size_t depth) {
        for (const Case& c : all) {
            if (c.name == "nested " + std::to_string(depth) + " deep") {
                return c.text;
            }
        }
        return std::string();
    };
    // Every nested node has the id "a", so the deepest allowed document finds it.
    EXPECT_TRUE(findCacheNode(jsonTextReader(deep(kJsonMaxDepth)), "a"));
    // One level more must fail the whole search, not only the part past the limit, even though the
    // shallower "a" nodes are still there.
    EXPECT_FALSE(findCacheNode(jsonTextReader(deep(kJsonMaxDepth + 1)), "a"));
}

TEST(CacheTreeSearchTest, AReadErrorIsNoDocument) {
    // Serves the first 10 bytes of the text and then reports a read error (-1) at any offset from
    // 10 on, so the failure lands inside the first key.
    const JsonTextReader failing = [](std::uint64_t offset, char* buffer,
                                      std::size_t capacity) -> std::ptrdiff_t {
        const std::string_view text = R"({"timestamp":1,"tree":[{"id":"a"}]})";
        if (offset >= 10) {
            return -1;
        }
        // Never reads past byte 10: at offset 4 with a capacity of 1024 it copies 6 bytes.
        const std::size_t count = std::min<std::size_t>(capacity, 10 - offset);
        text.copy(buffer, count, offset);
        return static_cast<std::ptrdiff_t>(count);
    };
    // A read error counts as no document, even though the bytes before it were well-formed.
    EXPECT_FALSE(scanJsonTopFields(failing, kStampKeys).isObject);
    EXPECT_FALSE(findCacheNode(failing, "a"));
}

// A string of more than 4 KiB cut inside its first characters where a piece
// of the read ends, at the piece size that ships and at a smaller one: as a
// node's "id" (cut where the search for the node reads it), as its "title"
// or one of its keys (cut where the node's own object is read, from its
// start), as "permissionStatus" and as a top-level key.
struct CutPlace {
    // PrintTo prints it, and the instantiation turns it into the test-name suffix.
    const char* name;
    // The text before the string, where in it the read starts, and after.
    std::string_view before;
    // Offset in the built text where the read begins: 0 for the places searched from the top,
    // kNodeStart.size() for those read from node b's own object.
    std::size_t readFrom;
    std::string_view after;
};

// The text up to the children list of node "a"; its length is where node b's object starts in the
// title and key places.
constexpr std::string_view kNodeStart = R"({"timestamp":1,"tree":[{"id":"a","children":[)";
constexpr CutPlace kCutPlaces[] = {
    {"an id", R"({"timestamp":1,"tree":[{"id":"a","children":[{"id":)", 0,
     R"(,"title":"t","children":[{"id":"c"}]}]}]})"},
    {"a title", R"({"timestamp":1,"tree":[{"id":"a","children":[{"id":"b","title":)", kNodeStart.size(),
     R"(,"children":[{"id":"c"}]}]}]})"},
    {"a node's key", R"({"timestamp":1,"tree":[{"id":"a","children":[{"id":"b",)", kNodeStart.size(),
     R"(:1,"children":[{"id":"c"}]}]}]})"},
    {"the permission status", R"({"timestamp":1,"tree":[{"id":"a"}],"permissionStatus":)", 0, "}"},
    {"a top-level key", "{", 0, R"(:0,"timestamp":1,"permissionStatus":"granted","tree":[{"id":"a"}]})"},
};

// Lets gtest print a CutPlace by its name instead of its bytes.
void PrintTo(const CutPlace& place, std::ostream* out) {
    *out << place.name;
}

class CutStringReads : public ::testing::TestWithParam<CutPlace> {};

TEST_P(CutStringReads, AnswerAsTheParsedDocument) {
    const CutPlace& place = GetParam();
    // The CutStrings support provides the piece sizes and cut strings, and it also builds the text
    // so that the cut falls where a piece ends.
    for (const std::size_t pieceSize : testing::kPieceSizesOverTheParserBuffer) {
        for (const testing::CutString& cut : testing::cutStrings()) {
            SCOPED_TRACE(cut.name + " in pieces of " + std::to_string(pieceSize));
            const std::string text =
                testing::placeCutString(place.before, place.readFrom, pieceSize, cut, place.after);
            // The cut string's value after JSON unescaping. It is looked up as an id, so in the
            // "an id" place it can match the node that carries it.
            const std::string decoded = parseJson("\"" + cut.body + "\"")->as_string().c_str();
            const std::size_t only[] = {pieceSize};
            // Only this piece size, the one the string's placement was made for.
            expectSameReads(text, only, {"a", "b", decoded});
        }
    }
}

// gtest test names allow only letters, digits and underscores, so other characters become '_': "a
// node's key" gives "a_node_s_key".
INSTANTIATE_TEST_SUITE_P(CacheTreeSearchTest, CutStringReads, ::testing::ValuesIn(kCutPlaces),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : std::string_view(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace quorvane
