/*
 * Checks that jsonLenientInt truncates any finite JSON number toward zero into an int64. It gives
 * nullopt for values past the int64 range, for non-finite doubles, for a null pointer and for
 * every non-number kind, while jsonInt still rejects fractions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Platform/Json.hpp"

namespace quorvane {
namespace {

TEST(JsonLenientIntTest, TruncatesNumbersAndRejectsEverythingElse) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"3", 3},
        {"3.0", 3},
        {"1.9", 1},
        {"-1.9", -1},
        {"-0.5", 0},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775808.0", kMin},
        {"9223372036854775808", std::nullopt},
        {"9.3e18", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = parseJson(c.json);
        // A parse failure stops the case here, so a nullopt below always comes from the reader and
        // never from bad text.
        ASSERT_TRUE(value);
        EXPECT_EQ(jsonLenientInt(&*value), c.expected);
    }
    // Built directly as doubles rather than read from text, so the reader sees NaN and infinity
    // themselves.
    const json::value nan(std::nan("")), infinity(std::numeric_limits<double>::infinity());
    EXPECT_EQ(jsonLenientInt(&nan), std::nullopt);
    EXPECT_EQ(jsonLenientInt(&infinity), std::nullopt);
    EXPECT_EQ(jsonLenientInt(nullptr), std::nullopt);
    // The strict reading stays strict.
    const json::value fraction(1.9);
    EXPECT_EQ(jsonInt(&fraction), std::nullopt);
}

}  // namespace
}  // namespace quorvane
