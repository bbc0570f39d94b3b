/*
 * Exercises the JSON layer, starting with the typed readers, which return nullopt or nullptr
 * instead of converting across kinds. It also covers the parser's rejection of anything but one
 * complete value, its depth limit, numbers that survive a rewrite bit for bit, and encodability of
 * non-finite numbers. The streamed tests check that jsonPieceEnd holds back a trailing partial
 * UTF-8 sequence or escape. They also check that scanJsonTopFields and parseJsonObjectFrom, fed
 * piece by piece, agree with parsing the whole text at once.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "Platform/Json.hpp"
#include "Support/CutStrings.hpp"
#include "Support/NumberTable.hpp"

namespace quorvane {
namespace {

// For text a test expects to be valid: a failure is a non-fatal expectation, and a default null
// json::value is returned so the test can go on.
json::value parsed(std::string_view text) {
    auto value = parseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::value();
}

TEST(JsonReading, IntegersFollowTheTypedConventions) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // Integral doubles such as 3.0 count as integers; fractions, anything past the int64 range and
    // every non-number give nullopt.
    const Case cases[] = {
        {"3", 3},
        {"3.0", 3},
        {"-3.0", -3},
        {"3.5", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"1e300", std::nullopt},
        {"9.223372036854775807e18", std::nullopt},  // rounds to 2^63
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"2\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        json::value value = parsed(c.json);
        EXPECT_EQ(jsonInt(&value), c.expected) << c.json;
    }
    EXPECT_EQ(jsonInt(nullptr), std::nullopt);
}

TEST(JsonReading, BooleansAndStringsAreStrict) {
    json::value one = parsed("1");
    json::value yes = parsed("true");
    json::value text = parsed("\"true\"");
    // Only the true and false literals are booleans; neither the number 1 nor the string "true" is
    // converted.
    EXPECT_EQ(jsonBool(&one), std::nullopt);
    EXPECT_EQ(jsonBool(&yes), true);
    EXPECT_EQ(jsonBool(&text), std::nullopt);
    EXPECT_EQ(jsonString(&text), "true");
    EXPECT_EQ(jsonString(&one), std::nullopt);
}

TEST(JsonReading, ArraysNeedEveryElementOfTheType) {
    json::value strings = parsed(R"(["a","b"])");
    json::value mixed = parsed(R"(["a",1])");
    json::value empty = parsed("[]");
    json::value ints = parsed("[1, 2.0, 3]");
    json::value badInts = parsed("[1, 2.5]");
    EXPECT_EQ(jsonStringArray(&strings), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(jsonStringArray(&mixed), std::nullopt);
    // An empty array yields an empty vector rather than nullopt.
    EXPECT_EQ(jsonStringArray(&empty), std::vector<std::string>{});
    EXPECT_EQ(jsonIntArray(&ints), (std::vector<std::int64_t>{1, 2, 3}));
    // One non-integral element rejects the whole array.
    EXPECT_EQ(jsonIntArray(&badInts), std::nullopt);
}

TEST(JsonReading, ObjectFieldsAndMissingKeys) {
    json::object object = parsed(R"({"a":{"b":1},"c":[1]})").get_object();
    EXPECT_NE(jsonObject(object, "a"), nullptr);
    // A field that is present but of another kind ("c" is an array) reads as nullptr, the same as
    // a missing one.
    EXPECT_EQ(jsonObject(object, "c"), nullptr);
    EXPECT_NE(jsonArray(object, "c"), nullptr);
    EXPECT_EQ(jsonField(object, "missing"), nullptr);
    EXPECT_EQ(jsonInt(object, "missing"), std::nullopt);
}

TEST(JsonParsing, RejectsWhatIsNotOneJsonValue) {
    // Empty text, unfinished input, two values, trailing commas, a misspelled literal and invalid
    // UTF-8 inside a string all fail, while a bare string or null at top level is accepted.
    for (const char* bad : {"", "{", "{} {}", "[1,]", "nul", "\"\xff\"", "{\"a\":1,}"}) {
        EXPECT_FALSE(parseJson(bad).has_value()) << bad;
    }
    EXPECT_TRUE(parseJson("\"fragment\"").has_value());
    EXPECT_TRUE(parseJson("null").has_value());
}

TEST(JsonParsing, KeepsKeysInInsertionOrderAndDeepNesting) {
    // Serializing keeps the source order of keys instead of sorting them.
    EXPECT_EQ(serializeJson(parsed(R"({"z":1,"a":2,"m":3})")), R"({"z":1,"a":2,"m":3})");
    std::string deep(1000, '[');
    deep += std::string(1000, ']');
    EXPECT_TRUE(parseJson(deep).has_value());
    // 1000 levels parse, but nesting past kJsonMaxDepth makes the parse fail.
    std::string tooDeep(kJsonMaxDepth + 10, '[');
    tooDeep += std::string(kJsonMaxDepth + 10, ']');
    EXPECT_FALSE(parseJson(tooDeep).has_value());
}

TEST(JsonParsing, NumbersAreReadCorrectlyRoundedAndSurviveARewrite) {
    // The expected results are raw 64-bit patterns, so comparing bits rather than doubles catches
    // a one-ulp error and tells -0 from 0.
    const std::string text = R"({"numbers":)" + testing::numberTableJson() + "}";
    const auto expected = testing::numberTableBits();
    json::value value = parsed(text);
    const json::array& numbers = value.at("numbers").as_array();
    ASSERT_EQ(numbers.size(), expected.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        auto number = jsonNumber(&numbers[i]);
        ASSERT_TRUE(number) << testing::numberTableLiterals()[i];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*number), expected[i]) << testing::numberTableLiterals()[i];
    }
    // Written and read again, as every rewrite of a file does, twice over.
    const std::string once = serializeJson(value);
    // The numbers read back from the written text must carry the same bits, and writing the
    // reparsed value again must give identical text.
    EXPECT_EQ(testing::numberBitsAfter(once, R"("numbers":)"), expected) << once;
    EXPECT_EQ(serializeJson(parsed(once)), once);
}

TEST(JsonParsing, NumbersInEveryFormKeepTheirKind) {
    struct Case {
        const char* json;
        json::kind kind;
        double value;
    };
    // Integers that fit stay int64, and ones up to 2^64-1 become uint64. Anything larger or with
    // an exponent becomes double, where overflow gives infinity and underflow 0 instead of a
    // failure.
    const Case cases[] = {
        {"12", json::kind::int64, 12},
        {"-12", json::kind::int64, -12},
        {"18446744073709551615", json::kind::uint64, 18446744073709551615.0},
        {"18446744073709551616", json::kind::double_, 18446744073709551616.0},
        {"1E2", json::kind::double_, 100},
        {"1e-2", json::kind::double_, 0.01},
        {"-2.5e+3", json::kind::double_, -2500},
        {"1e400", json::kind::double_, std::numeric_limits<double>::infinity()},
        {"-1e400", json::kind::double_, -std::numeric_limits<double>::infinity()},
        {"1e-400", json::kind::double_, 0},
    };
    for (const auto& c : cases) {
        json::value value = parsed(std::string("[") + c.json + "]");
        const json::value& number = value.as_array().at(0);
        EXPECT_EQ(number.kind(), c.kind) << c.json;
        // jsonNumber yields a double for all three number kinds.
        EXPECT_EQ(jsonNumber(&number), c.value) << c.json;
    }
}

TEST(JsonEncoding, NonFiniteNumbersCannotBeEncoded) {
    json::object object;
    object["ok"] = 1.5;
    EXPECT_TRUE(isJsonEncodable(object));
    // An infinity nested inside an array makes the whole object unencodable, so the check walks
    // into containers.
    object["bad"] = json::array{std::numeric_limits<double>::infinity()};
    EXPECT_FALSE(isJsonEncodable(object));
}

// A piece handed to the parser ends on whole characters and escapes; what
// its end cuts goes with the next piece.
TEST(JsonStreamedReading, APieceEndsOnWholeCharactersAndEscapes) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"{\"a\":1}", 0},
        {"\"caf\xc3", 1},
        {"\"caf\xc3\xa9", 0},
        {"\"\xe6", 1},
        {"\"\xe6\x97", 2},
        {"\"\xe6\x97\xa5", 0},
        {"\"\xf0", 1},
        {"\"\xf0\x9f", 2},
        {"\"\xf0\x9f\x98", 3},
        {"\"\xf0\x9f\x98\x80", 0},
        {"\xc3", 1},
        {"\"\\", 1},
        {"\"\\\\", 0},
        {"\"\\\\\\", 1},
        {"\\", 1},
        {"\\\\", 0},
        {"\"\\n", 0},
        {"\"\\b", 0},
        {"\"\\u", 2},
        {"\"\\u0", 3},
        {"\"\\u00", 4},
        {"\"\\u00e", 5},
        {"\"\\u00e9", 0},
        {"\"\\\\u00e", 0},
        {"\"\\\\\\u00e", 5},
        {"\"\\uD83D", 6},
        {"\"\\ud83d\\", 7},
        {"\"\\ud83d\\u", 8},
        {"\"\\ud83d\\ude0", 11},
        {"\"\\ud83d\\ude00", 0},
        {"\"\\\\ud83d", 0},
        {"\"\\udc00", 0},
        {"\"\\u00e9\\u00e9\\", 1},
        {"\"\\\"\xe6\x97", 2},
    };
    for (const auto& [piece, held] : cases) {
        // held counts bytes from the end, so the expected end is size minus held.
        EXPECT_EQ(jsonPieceEnd(piece), piece.size() - held) << piece;
    }
}

// More than 4 KiB of a string after the end of a piece, at the piece size
// that ships and at a smaller one: the streamed reads give what the parsed
// text does, as a value and as a key.
TEST(JsonStreamedReading, LongStringsCutBetweenPiecesReadAsTheWholeText) {
    // For each piece size and cut string, the string is placed once as a value and once as a key.
    // The streamed scan and streamed object parse must then match the whole-text parse.
    for (const std::size_t pieceSize : testing::kPieceSizesOverTheParserBuffer) {
        for (const testing::CutString& cut : testing::cutStrings()) {
            SCOPED_TRACE(cut.name + " in pieces of " + std::to_string(pieceSize));
            // The key is the cut string's decoded text, read by parsing it as a JSON string, so it
            // matches what both readers see.
            const std::string key = parsed("\"" + cut.body + "\"").as_string().c_str();
            const std::string texts[] = {
                testing::placeCutString(R"({"a":1,"s":)", 0, pieceSize, cut, R"(,"b":2})"),
                testing::placeCutString(R"({"a":1,)", 0, pieceSize, cut, R"(:"v","b":2})"),
            };
            for (const std::string& text : texts) {
                const json::object whole = parsed(text).as_object();
                const std::string_view keys[] = {"s", key, "b"};
                const JsonTopFields fields = scanJsonTopFields(jsonTextReader(text, pieceSize), keys);
                EXPECT_TRUE(fields.isObject);
                for (std::size_t i = 0; i < std::size(keys); ++i) {
                    const json::value* value = whole.if_contains(keys[i]);
                    // A key missing from the whole parse must come back as nullopt from the scan,
                    // e.g. "s" in the text where the cut string is the key.
                    EXPECT_EQ(fields.values[i], value != nullptr ? std::optional(*value) : std::nullopt);
                }
                const auto object = parseJsonObjectFrom(jsonTextReader(text, pieceSize), 0);
                EXPECT_EQ(object, std::optional(whole));
            }
        }
    }
}

}  // namespace
}  // namespace quorvane
