/*
 * Tests the text helpers against fixed tables and against ICU. They cover canonical-equivalence
 * comparison and NFC composition, code-point ordering through UTF-8 bytes, full lowercase mapping,
 * Unicode white-space trimming, grapheme-boundary checks and cluster-respecting substring search.
 * The boundary test uses ICU's root-locale character break iterator as the reference: every ASCII
 * character is placed beside many kinds of cluster parts, and each interior offset must get the
 * iterator's answer.
 */
#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

#include "Platform/Text.hpp"

namespace quorvane {
namespace {

// textEquals matches strings that normalize to the same form, so composed and decomposed é are
// equal, while case changes and compatibility-only equivalents such as the fi ligature are not.
TEST(Text, CanonicalEquivalence) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ABC", false},
        {"caf\xC3\xA9", "cafe\xCC\x81", true},  // composed and decomposed é
        {"caf\xC3\xA9", "cafe", false},
        {"", "", true},
        {"\xE2\x84\xAB", "\xC3\x85", true},  // ANGSTROM SIGN and Å are canonically equivalent
        {"\xEF\xAC\x81", "fi", false},       // a compatibility ligature is not canonical
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

// canonicalForm composes decomposed sequences and leaves text that is already in NFC unchanged.
TEST(Text, CanonicalFormComposes) {
    EXPECT_EQ(canonicalForm("cafe\xCC\x81"), "caf\xC3\xA9");
    EXPECT_EQ(canonicalForm("plain"), "plain");
}

// The order is by code point, not locale collation, so "A" (U+0041) sorts before "a" (U+0061); in
// UTF-8, byte order and code-point order agree.
TEST(Text, ScalarOrderIsByteOrderOfUtf8) {
    EXPECT_TRUE(textScalarLess("A", "a"));
    EXPECT_TRUE(textScalarLess("z", "\xC3\xA9"));                     // U+007A < U+00E9
    EXPECT_TRUE(textScalarLess("\xEF\xBF\xBD", "\xF0\x9F\x98\x80"));  // U+FFFD < U+1F600
    EXPECT_FALSE(textScalarLess("b", "a"));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Each İ expands to two code points, so the last row's output is longer than its input. In the
// Greek row, a capital sigma that ends a word becomes ς, while a capital sigma standing alone
// becomes σ.
TEST(Text, LowercasedIsTheFullMappingInNfc) {
    const std::pair<const char*, const char*> cases[] = {
        {"NOTE", "note"},
        {"CAFÉ", "café"},
        {"Cafe\u0301", "café"},  // decomposed input comes out composed
        {"\u0130", "i\u0307"},   // İ: the full mapping, root locale
        {"STRASSE Straße", "strasse straße"},
        {"\xC3\x28", "\xC3\x28"},  // ill-formed: ASCII letters only
        {"\u1E9E", "\u00DF"},      // ẞ
        {"\u039F\u0394\u039F\u03A3 \u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3"},  // final sigma by context
        {"x\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130",
         "xi\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307"},  // longer
    };
    for (const auto& [text, lower] : cases) {
        EXPECT_EQ(lowercased(text), lower) << text;
    }
}

// Only characters with the White_Space property are stripped, and only at the two ends: NBSP, NEL
// and LINE SEPARATOR count, the inner space of "a b" stays, and all-blank input yields the empty
// string.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trimmedWhiteSpace("  NOTE\n"), "NOTE");
    EXPECT_EQ(trimmedWhiteSpace("\u00A0\u0085a b\u2028\t"), "a b");
    EXPECT_EQ(trimmedWhiteSpace(" \n "), "");
    EXPECT_EQ(trimmedWhiteSpace("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
}

// The boundaries next to ASCII are decided without the break iterator: they
// must be the iterator's, for every ASCII character beside every kind of cluster part.
TEST(Text, GraphemeBoundariesAreTheBreakIteratorsNextToAscii) {
    // The root-locale character break iterator is the reference that every expected boundary comes
    // from.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    ASSERT_TRUE(U_SUCCESS(status));
    // The entries span grapheme-break categories (combining and spacing marks, ZWJ and ZWNJ,
    // prepend characters, Hangul jamo and syllables, regional indicators, pictographs, line-break
    // controls) plus ill-formed bytes: a lone lead byte and bare continuation bytes.
    const char* const others[] = {
        "\u0301",     "\u200D", "\u0903",       "\u0600",     "\U000110BD", "\u1100",
        "\uAC00",     "\u11A8", "\U0001F1E6",   "\U0001F469", "\u00A9",     "\u0085",
        "\u2028",     "\u00E9", "\u0915\u094D", "\u0D4E",     "\u200C",     "\uFE0F",
        "\U000E0020", "\u0E33", "\u1160",       "\uFFFD",     "\xC3",       "\x80\x80",
    };
    // All 128 ASCII values are tried, including CR, LF and other controls, once before and once
    // after each entry.
    for (int ascii = 0; ascii < 0x80; ++ascii) {
        for (const char* other : others) {
            for (const std::string& text : {std::string(1, static_cast<char>(ascii)) + other,
                                            std::string(other) + static_cast<char>(ascii)}) {
                UText* utext =
                    utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
                iterator->setText(utext, status);
                // Offsets 0 and size() are skipped, so only interior positions are compared,
                // including positions inside multi-byte sequences.
                for (std::size_t offset = 1; offset < text.size(); ++offset) {
                    const bool expected = iterator->isBoundary(static_cast<int32_t>(offset));
                    EXPECT_EQ(isGraphemeBoundary(text, offset), expected)
                        << "character " << ascii << " beside " << other << " at " << offset;
                }
                // Each UText is opened with a null first argument, so a new one is allocated per
                // string and must be closed here before the iterator is pointed at the next
                // string.
                utext_close(utext);
            }
        }
    }
}

// A match counts only if it starts and ends on grapheme boundaries of the haystack. "\r" inside
// the single cluster "\r\n" fails, a later whole-cluster occurrence still succeeds, and an empty
// needle always matches.
TEST(Text, MatchesMustNotSplitAGraphemeCluster) {
    EXPECT_TRUE(containsWholeClusters("caf\u00E9", "caf\u00E9"));
    EXPECT_FALSE(containsWholeClusters("cafe\u0301", "cafe"));
    EXPECT_TRUE(containsWholeClusters("cafe\u0301 cafe", "cafe"));  // a later match counts
    EXPECT_FALSE(containsWholeClusters("a\r\nb", "\r"));
    EXPECT_TRUE(containsWholeClusters("anything", ""));
    EXPECT_FALSE(containsWholeClusters("abc", "abd"));
}

}  // namespace
}  // namespace quorvane
