/*
 * Tests the property list value model and its three codecs. PlistValue and PlistDictionary are
 * checked for structural equality, deep copies, file order and large dictionaries. The binary
 * reader and writer are run against a plistlib fixture of every type, against hand-built files
 * made by handMade, against every truncation and byte change, and against texts and files big
 * enough to cross chunk boundaries. The tests also check that parts moved out of a parsed tree
 * survive it. XML tests cover every type, nesting limits, calendar-exact dates, references inside
 * dates and where date elements are found; text tests cover each construct and the refusals.
 * PropertyListSerialization must choose among the three forms from the leading bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "Platform/TextPropertyList.hpp"
#include "Platform/XmlPropertyList.hpp"
#include "Support/LongTexts.hpp"
#include "Support/TempDir.hpp"

using namespace quorvane;

namespace {

PlistValue array(std::initializer_list<PlistValue> values) {
    return PlistValue(PlistArray(values));
}

// Sets the entries in the order given, which is the order a dictionary keeps.
PlistValue dictionary(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistDictionary result;
    for (const auto& [key, value] : entries) {
        result.set(key, value);
    }
    return PlistValue(std::move(result));
}

PlistValue text(std::string_view value) {
    return PlistValue::fromString(value);
}

// A missing fixture records a failure but returns empty bytes, so the test goes on and the read
// that follows throws.
std::string fixture(std::string_view name) {
    auto bytes = readWholeFile(quorvane::testing::fixturesDirectory() / "plist" / std::string(name));
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or("");
}

// The tree plistlib wrote into all-types.plistlib.bplist.
PlistValue allTypes() {
    return dictionary({
        {"ascii", text("plain text")},
        {"utf16", text("Caf\u00e9 \U0001F516 \u2B50")},
        {"empty", text("")},
        {"small", PlistValue::fromInteger(7)},
        {"negative", PlistValue::fromInteger(-123456789)},
        {"int64max", PlistValue::fromInteger(INT64_MAX)},
        {"int64min", PlistValue::fromInteger(INT64_MIN)},
        {"uint64max", PlistValue::fromUnsigned(UINT64_MAX)},
        {"beyondInt64", PlistValue::fromUnsigned(0x8000000000000005ULL)},
        {"real", PlistValue::fromReal(3.141592653589793)},
        {"negativeZero", PlistValue::fromReal(-0.0)},
        {"true", PlistValue::fromBool(true)},
        {"false", PlistValue::fromBool(false)},
        // 2024-02-29T12:34:56.25Z
        {"date", PlistValue::fromDate(730902896.25)},
        {"data",
         PlistValue::fromData(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                               "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b"
                                               "\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27",
                                               40))},
        {"emptyData", PlistValue::fromData("")},
        {"uid", PlistValue::fromUid(300)},
        {"array",
         array({PlistValue::fromInteger(1), text("two"),
                array({PlistValue::fromReal(3.5), dictionary({{"four", PlistValue::fromInteger(4)}})}),
                array({})})},
        {"dict", dictionary({{"nested", dictionary({{"deeper", dictionary({{"deepest", text("x")}})}})},
                             {"empty", dictionary({})}})},
    });
}

}  // namespace

TEST(PropertyListTest, ValuesCompareByStructureAndDictionariesIgnoreKeyOrder) {
    PlistValue a = dictionary({{"x", PlistValue::fromInteger(1)}, {"y", text("t")}});
    PlistValue b = dictionary({{"y", text("t")}, {"x", PlistValue::fromInteger(1)}});
    // Key order does not matter for equality, but a missing key does.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, dictionary({{"x", PlistValue::fromInteger(1)}}));
    // Data and text with the same bytes differ, as do -1 and UINT64_MAX, which share a bit
    // pattern.
    EXPECT_NE(text("1"), PlistValue::fromData("1"));
    EXPECT_NE(PlistValue::fromInteger(-1), PlistValue::fromUnsigned(UINT64_MAX));
    EXPECT_NE(PlistValue::fromReal(1), PlistValue::fromDate(1));
    // NaN equals NaN here, so equality is not a plain double comparison. An unsigned 5 equals a
    // signed 5 because integers compare by value.
    EXPECT_EQ(PlistValue::fromReal(NAN), PlistValue::fromReal(NAN));
    EXPECT_EQ(PlistValue::fromUnsigned(5), PlistValue::fromInteger(5));
}

TEST(PropertyListTest, IntegersReadAsSignedOrUnsignedWhereTheyFit) {
    EXPECT_EQ(PlistValue::fromInteger(-2).integer(), -2);
    // Each accessor is empty when the value does not fit its type: -2 has no unsigned form and
    // UINT64_MAX has no int64 form. Text is never an integer.
    EXPECT_FALSE(PlistValue::fromInteger(-2).unsignedInteger());
    EXPECT_FALSE(PlistValue::fromUnsigned(UINT64_MAX).integer());
    EXPECT_EQ(PlistValue::fromUnsigned(UINT64_MAX).unsignedInteger(), UINT64_MAX);
    EXPECT_FALSE(text("1").integer());
}

TEST(PropertyListTest, CopiesAreDeepAndDictionariesKeepFileOrder) {
    PlistValue original = dictionary({{"b", array({text("x")})}, {"a", PlistValue::fromBool(true)}});
    PlistValue copy = original;
    // Growing the copy's nested array leaves the original's at one element, so the copy shares no
    // containers.
    copy.dictionary()->find("b")->array()->push_back(text("y"));
    EXPECT_EQ(original.dictionary()->find("b")->array()->size(), 1u);
    // Entries keep insertion order, "b" then "a", and are not sorted.
    EXPECT_EQ(copy.dictionary()->entries()[0].key, "b");
    EXPECT_EQ(copy.dictionary()->entries()[1].key, "a");
}

TEST(PropertyListTest, LargeDictionariesFindSetAndEraseEveryKey) {
    PlistDictionary dict;
    for (int i = 0; i < 500; ++i) {
        dict.set("key" + std::to_string(i), PlistValue::fromInteger(i));
    }
    // Setting an existing key replaces its value in place; index 7 at 700 shows key7 kept its
    // position.
    dict.set("key7", PlistValue::fromInteger(-7));
    // insert refuses a key that is already present and leaves the old value.
    EXPECT_FALSE(dict.insert(PlistBytes("key8"), PlistValue::fromInteger(0)));
    EXPECT_TRUE(dict.erase("key100"));
    EXPECT_FALSE(dict.erase("key100"));
    // 500 keys minus the erased key100 leaves 499; erasing it a second time returns false.
    EXPECT_EQ(dict.size(), 499u);
    EXPECT_EQ(dict.find("key7")->integer(), -7);
    EXPECT_EQ(dict.entries()[7].key, "key7");
    for (int i = 0; i < 500; ++i) {
        if (i != 100 && i != 7) {
            ASSERT_EQ(dict.find("key" + std::to_string(i))->integer(), i);
        }
    }
    EXPECT_EQ(dict.find("key100"), nullptr);
}

TEST(BinaryPropertyListTest, ReadsWhatPlistlibWroteWithEveryType) {
    PlistValue value = BinaryPropertyList::read(fixture("all-types.plistlib.bplist"));
    EXPECT_EQ(value, allTypes());
    // -0.0 equals 0.0, so only signbit shows that the sign survived the read.
    EXPECT_TRUE(std::signbit(*value.dictionary()->find("negativeZero")->real()));
}

TEST(BinaryPropertyListTest, WritesWhatItReadsBackEqualAndInOrder) {
    PlistValue tree = allTypes();
    std::string bytes = BinaryPropertyList::write(tree);
    PlistValue back = BinaryPropertyList::read(bytes);
    EXPECT_EQ(back, tree);
    ASSERT_EQ(back.dictionary()->size(), tree.dictionary()->size());
    for (std::size_t i = 0; i < tree.dictionary()->size(); ++i) {
        // The written file must also keep the tree's key order.
        EXPECT_EQ(back.dictionary()->entries()[i].key, tree.dictionary()->entries()[i].key.view());
    }
}

// A parsed tree keeps its texts and dictionaries in memory freed at once; every
// way of taking a part out of it must keep that part alive after the tree is
// gone (AddressSanitizer reports any use after free).
TEST(BinaryPropertyListTest, PartsTakenFromAParsedTreeOutliveIt) {
    const PlistValue all = allTypes();
    const std::string bytes = BinaryPropertyList::write(all);
    const PlistValue& expectedDict = *all.dictionary()->find("dict");
    // Built to match the "edited and grown" case: one key erased, one set, one inserted.
    PlistDictionary edited = *expectedDict.dictionary();
    edited.erase("empty");
    edited.set("added", text("new"));
    edited.insert(PlistBytes("more"), PlistValue::fromInteger(2));

    struct Case {
        const char* name;
        std::function<PlistValue(PlistDictionary&)> take;
        PlistValue expected;
    };
    const Case cases[] = {
        {"copied text", [](PlistDictionary& d) { return *d.find("ascii"); }, text("plain text")},
        {"moved text", [](PlistDictionary& d) { return std::move(*d.find("ascii")); }, text("plain text")},
        {"copied key", [](PlistDictionary& d) { return PlistValue::fromString(d.entries()[1].key); },
         text("utf16")},
        {"moved data", [](PlistDictionary& d) { return std::move(*d.find("data")); },
         *all.dictionary()->find("data")},
        {"moved dictionary value", [](PlistDictionary& d) { return std::move(*d.find("dict")); },
         expectedDict},
        {"moved-out dictionary",
         [](PlistDictionary& d) { return PlistValue(std::move(*d.find("dict")->dictionary())); },
         expectedDict},
        {"assigned into a new dictionary",
         [](PlistDictionary& d) {
             PlistDictionary fresh;
             fresh.set("x", text("old"));
             fresh = std::move(*d.find("dict")->dictionary());
             return PlistValue(std::move(fresh));
         },
         expectedDict},
        {"assigned from another file",
         [&bytes](PlistDictionary& d) {
             // A dictionary of texts only: nothing else keeps the other file's memory.
             PlistValue other = BinaryPropertyList::read(bytes);
             // Item 2 of "array" is the inner array, and its item 1 is the {"four": 4} dictionary.
             PlistValue& four = (*(*other.dictionary()->find("array")->array())[2].array())[1];
             *d.find("dict")->dictionary() = std::move(*four.dictionary());
             // The other tree is dropped before returning, so the moved dictionary must not depend
             // on its memory.
             other = PlistValue();
             return std::move(*d.find("dict"));
         },
         dictionary({{"four", PlistValue::fromInteger(4)}})},
        {"nested dictionaries assigned from another file",
         [&bytes](PlistDictionary& d) {
             PlistValue other = BinaryPropertyList::read(bytes);
             *d.find("dict")->dictionary() = std::move(*other.dictionary()->find("dict")->dictionary());
             other = PlistValue();
             return std::move(*d.find("dict"));
         },
         expectedDict},
        {"stolen array",
         [](PlistDictionary& d) {
             PlistArray array = std::move(*d.find("array")->array());
             return PlistValue(std::move(array));
         },
         *all.dictionary()->find("array")},
        {"swapped",
         [](PlistDictionary& d) {
             PlistValue mine = text("mine");
             std::swap(mine, *d.find("dict"));
             return mine;
         },
         expectedDict},
        {"edited and grown",
         [](PlistDictionary& d) {
             PlistDictionary& nested = *d.find("dict")->dictionary();
             nested.erase("empty");
             nested.set("added", text("new"));
             nested.insert(PlistBytes("more"), PlistValue::fromInteger(2));
             // Reserving after the edits makes the dictionary reallocate its entries, which must
             // carry the parsed texts along.
             nested.reserve(100);
             return std::move(*d.find("dict"));
         },
         PlistValue(edited)},
    };
    for (const Case& c : cases) {
        // Each case reads a fresh tree and takes its part. Resetting the optional then frees the
        // tree before the part is compared, both directly and through a copy.
        std::optional<PlistValue> tree = BinaryPropertyList::read(bytes);
        PlistValue taken = c.take(*tree->dictionary());
        tree.reset();
        EXPECT_EQ(taken, c.expected) << c.name;
        EXPECT_EQ(PlistValue(taken), c.expected) << c.name;
    }
}

TEST(BinaryPropertyListTest, SharesEqualScalarsAndPicksTheSmallestSizes) {
    struct Case {
        int items;
        unsigned referenceWidth;
        unsigned offsetWidth;
    };
    // The same key and value are shared, so there are 1 + 2·items + 3 objects. For 3 items that is
    // 10, which fits one-byte references. 300 items give 604 objects and need two bytes; 70000
    // give 140003 and need four.
    for (const Case& c : {Case{3, 1, 1}, Case{300, 2, 2}, Case{70000, 4, 4}}) {
        PlistArray items;
        for (int i = 0; i < c.items; ++i) {
            // The same key and value in every item: written once each.
            items.push_back(dictionary(
                {{"WebBookmarkType", text("WebBookmarkTypeLeaf")}, {"n", PlistValue::fromInteger(i)}}));
        }
        std::string bytes = BinaryPropertyList::write(PlistValue(std::move(items)));
        // The last 32 bytes are the trailer: offset width at 6, reference width at 7, object count
        // big-endian in 8 to 15, as handMade lays it out.
        const auto* trailer = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 32);
        std::uint64_t objects = 0;
        for (int k = 8; k < 16; ++k) {
            objects = (objects << 8) | trailer[k];
        }
        // The array, each dictionary and number, one key "n", one shared key and value.
        EXPECT_EQ(objects, 1u + 2u * c.items + 3u) << c.items;
        EXPECT_EQ(trailer[7], c.referenceWidth) << c.items;
        EXPECT_EQ(trailer[6], c.offsetWidth) << c.items;
    }
}

TEST(BinaryPropertyListTest, WriterRefusesTextThatIsNotUtf8AndTooDeepTrees) {
    EXPECT_THROW(BinaryPropertyList::write(text("\xC3(")), PropertyListError);
    PlistValue deep = array({});
    // Starting from one empty array and wrapping it kMaxDepth times gives kMaxDepth + 1 levels,
    // one more than the writer accepts.
    for (std::size_t i = 0; i < BinaryPropertyList::kMaxDepth; ++i) {
        deep = array({deep});
    }
    EXPECT_THROW(BinaryPropertyList::write(deep), PropertyListError);
}

namespace {

// A hand-made file: header, the objects, then offsets and trailer computed here.
std::string handMade(const std::vector<std::string>& objects, unsigned referenceWidth = 1,
                     std::uint64_t top = 0) {
    // Offsets are written as two big-endian bytes each, so a hand-made file must stay under 65536
    // bytes.
    std::string bytes = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    std::size_t table = bytes.size();
    for (std::size_t offset : offsets) {
        bytes += static_cast<char>(offset >> 8);
        bytes += static_cast<char>(offset & 0xFF);
    }
    // Six zero bytes, offset width 2 and the reference width make the first 8 trailer bytes; then
    // come the object count, the top object and the table offset as 64-bit big-endian numbers.
    bytes.append(6, '\0');
    bytes += '\x02';
    bytes += static_cast<char>(referenceWidth);
    auto be64 = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) {
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    be64(objects.size());
    be64(top);
    be64(table);
    return bytes;
}

std::string nestedArrays(std::size_t depth) {
    std::vector<std::string> objects;
    // Object i refers to object i + 1 through a two-byte reference, hence width 2, and the last
    // object ends the chain, so depth objects nest depth levels deep.
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        objects.push_back(std::string("\xA1") + static_cast<char>((i + 1) >> 8) +
                          static_cast<char>((i + 1) & 0xFF));
    }
    objects.push_back("\xA0");
    return handMade(objects, 2);
}

}  // namespace

TEST(BinaryPropertyListTest, HostileInputGivesAnErrorNeverACrash) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string valid = handMade({"\xA1\x01", "\x51x"});
    ASSERT_EQ(BinaryPropertyList::read(valid), array({text("x")}));
    // Changes the byte fromEnd bytes before the end. Trailer index is 32 − fromEnd: 26 is the
    // offset width, 25 the reference width, 17 the low byte of the object count, 9 the low byte of
    // the top, and 2 the second-lowest byte of the table offset.
    auto withTrailerByte = [&](std::size_t fromEnd, char value) {
        std::string bytes = valid;
        bytes[bytes.size() - fromEnd] = value;
        return bytes;
    };
    // In the replace cases the table starts at 12, after the 8-byte header and two 2-byte objects,
    // so index 13 is the low byte of the first object's offset.
    const Case cases[] = {
        {"empty", ""},
        {"header only", "bplist00"},
        {"other version", "bplist01" + valid.substr(8)},
        {"offset size 0", withTrailerByte(26, 0)},
        {"reference size 9", withTrailerByte(25, 9)},
        {"object count huge", withTrailerByte(17, '\x7f')},
        {"top out of range", withTrailerByte(9, 5)},
        {"table beyond file", withTrailerByte(2, '\x7f')},
        {"offset into trailer", handMade({"\xA1\x01", "\x51x"}).replace(13, 1, "\x30")},
        {"offset into header", handMade({"\xA1\x01", "\x51x"}).replace(13, 1, "\x02")},
        {"reference out of range", handMade({"\xA1\x07", "\x51x"})},
        {"array contains itself", handMade({"\xA1\x00"})},
        {"indirect cycle", handMade({"\xA1\x01", "\xA1\x00"})},
        {"count beyond region", handMade({"\xAF\x13\x7f\xff\xff\xff\xff\xff\xff\xff"})},
        {"string beyond region", handMade({"\x5F\x10\xff"})},
        {"utf16 beyond region", handMade({"\x6F\x10\x40"})},
        {"lone surrogate", handMade({std::string("\x61\xD8\x00", 3)})},
        {"non-ASCII in ASCII", handMade({"\x51\xE9"})},
        {"key is a number", handMade({"\xD1\x01\x01", "\x10\x01"})},
        {"duplicate key", handMade({"\xD2\x01\x01\x02\x02", "\x51k", "\x09"})},
        {"128-bit out of range",
         handMade({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) + std::string(8, '\0')})},
        {"null object", handMade({std::string("\x00", 1)})},
        {"set", handMade({"\xC0"})},
        {"real of 16 bytes", handMade({"\x24" + std::string(16, '\0')})},
        {"too deep", nestedArrays(BinaryPropertyList::kMaxDepth + 1)},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(BinaryPropertyList::read(c.bytes), PropertyListError) << c.name;
    }
    // Exactly kMaxDepth levels must still read, so the limit is not off by one.
    EXPECT_NO_THROW(BinaryPropertyList::read(nestedArrays(BinaryPropertyList::kMaxDepth))) << "at the limit";
}

TEST(BinaryPropertyListTest, SharedContainersCannotExpandBeyondTheFile) {
    // Each array holds the next one twice: 2^60 values from a few hundred bytes.
    std::vector<std::string> objects;
    for (int i = 0; i < 60; ++i) {
        objects.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
    }
    objects.push_back("\x09");
    EXPECT_THROW(BinaryPropertyList::read(handMade(objects)), PropertyListError);
    // A little sharing, as Foundation writes for one object stored twice, is fine.
    EXPECT_EQ(BinaryPropertyList::read(handMade({"\xA2\x01\x01", "\xA1\x02", "\x51x"})),
              array({array({text("x")}), array({text("x")})}));
}

TEST(BinaryPropertyListTest, EveryTruncationAndByteChangeOfAFileIsHandled) {
    std::string bytes = fixture("all-types.plistlib.bplist");
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // Every prefix, the empty one included, must fail with PropertyListError.
        EXPECT_THROW(BinaryPropertyList::read(bytes.substr(0, length)), PropertyListError) << length;
        // Once it has its header, a file that lost its end says so.
        if (length >= BinaryPropertyList::kMagic.size()) {
            try {
                BinaryPropertyList::read(bytes.substr(0, length));
            } catch (const PropertyListError& error) {
                // A prefix that already has the header must report that it was cut short, not that
                // it is malformed.
                EXPECT_TRUE(error.isCutShort()) << length << ": " << error.what();
            }
        }
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Five values at every position: a read may succeed or throw PropertyListError, and
        // anything else, a crash or another exception type, fails the test.
        for (unsigned char value : {0x00, 0x0F, 0x7F, 0x80, 0xFF}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(value);
            try {
                BinaryPropertyList::read(changed);
            } catch (const PropertyListError&) {
            }
        }
    }
}

TEST(PropertyListSerializationTest, PicksTheFormatFromTheHeader) {
    // Out-parameter that the read fills with the form it detected.
    PropertyListSerialization::Format format{};
    PlistValue binary = PropertyListSerialization::read(fixture("bookmarks.plistlib.bplist"), &format);
    EXPECT_EQ(format, PropertyListSerialization::Format::Binary);
    PlistValue xml = PropertyListSerialization::read(fixture("bookmarks.plistlib.xml"), &format);
    EXPECT_EQ(format, PropertyListSerialization::Format::Xml);
    EXPECT_EQ(binary, xml);
    EXPECT_EQ(PropertyListSerialization::read("\xEF\xBB\xBF  <plist version=\"1.0\"><true/></plist>"),
              PlistValue::fromBool(true));
    PlistDictionary text;
    text.set("a", PlistValue::fromString("b"));
    // A leading space still lets the text form be recognised.
    EXPECT_EQ(PropertyListSerialization::read(" { a = b; }", &format), PlistValue(text));
    EXPECT_EQ(format, PropertyListSerialization::Format::Text);
    struct Junk {
        std::string_view bytes;
        bool cutShort;
    };
    for (const Junk& junk : {Junk{"", false}, Junk{" \n// only a comment\n", false}, Junk{"= a;", false},
                             Junk{"hello world", false}, Junk{"{ a = (b, c", true},
                             Junk{"<html></html>", false}, Junk{"<plist><dict><key>a</key>", true},
                             Junk{"<plist><array><string>\xC3(</string></array></plist>", false}}) {
        try {
            PropertyListSerialization::read(junk.bytes);
            // Reached only if junk was read without an exception.
            ADD_FAILURE() << junk.bytes;
        } catch (const PropertyListError& error) {
            // Only input that ends inside an open structure counts as cut short; plain junk and
            // bad UTF-8 do not.
            EXPECT_EQ(error.isCutShort(), junk.cutShort) << junk.bytes << ": " << error.what();
        }
    }
}

TEST(PropertyListSerializationTest, XmlReadsEveryTypeAndRefusesDeepNesting) {
    std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>i</key><integer>-5</integer><key>u</key><integer>18446744073709551615</integer>"
        "<key>r</key><real>2.5</real><key>d</key><date>2001-01-02T00:00:00Z</date>"
        "<key>b</key><data>AAEC</data><key>t</key><true/><key>s</key><string>a&amp;b</string>"
        "<key>a</key><array/><key>e</key><dict/>"
        "<key>uid</key><dict><key>CF$UID</key><integer>3</integer></dict></dict></plist>";
    EXPECT_EQ(XmlPropertyList::read(xml),
              dictionary({{"i", PlistValue::fromInteger(-5)},
                          {"u", PlistValue::fromUnsigned(UINT64_MAX)},
                          {"r", PlistValue::fromReal(2.5)},
                          {"d", PlistValue::fromDate(86400)},
                          {"b", PlistValue::fromData(std::string_view("\0\1\2", 3))},
                          {"t", PlistValue::fromBool(true)},
                          {"s", text("a&b")},
                          {"a", array({})},
                          {"e", dictionary({})},
                          {"uid", PlistValue::fromUid(3)}}));
    auto nested = [](std::size_t depth) {
        std::string doc = "<plist>";
        for (std::size_t i = 0; i < depth; ++i) {
            doc += "<array>";
        }
        for (std::size_t i = 0; i < depth; ++i) {
            doc += "</array>";
        }
        return doc + "</plist>";
    };
    EXPECT_NO_THROW(XmlPropertyList::read(nested(BinaryPropertyList::kMaxDepth)));
    EXPECT_THROW(XmlPropertyList::read(nested(BinaryPropertyList::kMaxDepth + 1)), PropertyListError);
    // Nesting far past the limit must still end in PropertyListError.
    EXPECT_THROW(XmlPropertyList::read(nested(200000)), PropertyListError);
}

namespace {

// A document whose root is an array holding one <date> element with `text`.
std::string xmlDate(std::string_view text) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><date>" + std::string(text) +
           "</date></array></plist>";
}

struct DateCase {
    std::string_view text;
    // 2001-01-01 is 0, and earlier dates are negative.
    double seconds;  // since 2001-01-01 00:00:00 UTC
};

// Each date the XML form can write, read to the second. The full-form rows are
// the titles of far-dates.plistlib.*, where plistlib put the same dates.
constexpr DateCase kXmlDates[] = {
    {"0001-01-01T00:00:00Z", -63113904000},
    {"1582-10-15T01:02:03Z", -13197596277},
    {"1900-01-01T00:00:00Z", -3187296000},
    {"1932-12-13T20:45:51Z", -2147483649},
    {"1932-12-13T20:45:52Z", -2147483648},
    {"2024-02-29T23:59:59Z", 730943999},
    {"2069-01-19T03:14:07Z", 2147483647},
    {"2069-01-19T03:14:08Z", 2147483648},
    {"2100-03-01T12:30:45Z", 3129280245},
    {"9999-12-31T23:59:59Z", 252423993599},
    // The smaller units may be left out, and white space may stand around.
    {"2001-01-02Z", 86400},
    {"2001-01-02T03Z", 97200},
    {"2001-01-02T03:04Z", 97440},
    {"\n\t 2000-02-29T00:00:00Z \r\n", -26524800},
    {"1600-02-29T01:01:01Z", -12649301939},
    {"2001-01-01T00:00:00Z", 0},
};

}  // namespace

// Worked rows: "2001-01-02T03Z" is 86400 + 3·3600 = 97200, and adding ":04" gives 97440. The 1932
// and 2069 pairs straddle the signed 32-bit limits.
TEST(PropertyListSerializationTest, XmlDatesReadExactlyAcrossTheWholeCalendar) {
    for (const DateCase& c : kXmlDates) {
        SCOPED_TRACE(c.text);
        const PlistValue read = XmlPropertyList::read(xmlDate(c.text));
        ASSERT_EQ(read.array()->size(), 1u);
        EXPECT_EQ(read.array()->front().date(), c.seconds);
    }
    // Comments and CDATA sections are no part of the text.
    EXPECT_EQ(XmlPropertyList::read(xmlDate("<![CDATA[2069-01-19]]><!-- T00 -->T03:14:08Z")),
              array({PlistValue::fromDate(2147483648)}));

    // plistlib wrote the same dates in both forms; its binary form holds the
    // seconds as a number, its XML form as text.
    const PlistValue binary = BinaryPropertyList::read(fixture("far-dates.plistlib.bplist"));
    EXPECT_EQ(XmlPropertyList::read(fixture("far-dates.plistlib.xml")), binary);
    std::size_t checked = 0;
    for (const PlistValue& leaf :
         *binary.dictionary()->find("Children")->array()->front().dictionary()->find("Children")->array()) {
        const std::string_view title =
            *leaf.dictionary()->find("URIDictionary")->dictionary()->find("title")->string();
        for (const DateCase& c : kXmlDates) {
            if (c.text == title) {
                EXPECT_EQ(leaf.dictionary()->find("dateAdded")->date(), c.seconds) << title;
                ++checked;
            }
        }
    }
    // Ten leaves have a title that matches a row; a lower count means some leaf was not checked.
    EXPECT_EQ(checked, 10u);
}

// A date's text is character data like any other: its character references
// and predefined entities stand for their characters before the date is read.
// Each row is read as plistlib reads it.
TEST(PropertyListSerializationTest, ReferencesInXmlDatesAreDecodedBeforeTheDateIsRead) {
    constexpr double kDate = 736672089;  // 2024-05-06T07:08:09Z
    const DateCase cases[] = {
        {"2024-05-06T07:08:09&#90;", kDate},
        {"2024-05-06T07:08:09&#x5A;", kDate},
        {"2024-05-06T07:08:09&#x5a;", kDate},
        {"2024-05-06T07:08:09Z&#10;", kDate},
        {"&#50;024-05-06T07:08:09Z", kDate},
        {"&#x32;&#x30;&#x32;&#x34;&#45;05-06&#x54;07&#58;08:09&#0000090;", kDate},
        {"2024-05-06T07:08:09&#x0000000000000000000000000000005A;", kDate},
        {"2024-05-06T07:08:09Z&#9;&#13;&#x20;", kDate},
        {"2024-05-06T07:08<!-- &#58;10 -->&#58;<![CDATA[09]]>&#90;", kDate},
        {"2024-05-06T07&#x3A;08Z", kDate - 9},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(XmlPropertyList::read(xmlDate(c.text)), array({PlistValue::fromDate(c.seconds)}));
    }
}

TEST(PropertyListSerializationTest, XmlDateTextsThatAreNoDatesAreRefused) {
    const std::string_view bads[] = {
        "",
        " \n ",
        "garbage",
        "2001-01-01T00:00:00",
        "2001-01-01T00:00:00+01:00",
        "2001-01-01T00:00:00.5Z",
        "2001-01-01T00:00:00Z junk",
        "2001-01-01 00:00:00Z",
        "2001-01-01t00:00:00z",
        "2001Z",
        "2001-02Z",
        "2001-02-03T04:Z",
        "2001-1-01T00:00:00Z",
        "0000-01-01T00:00:00Z",
        "-0001-01-01T00:00:00Z",
        "10000-01-01T00:00:00Z",
        "2001-00-01T00:00:00Z",
        "2001-13-01T00:00:00Z",
        "2001-01-00T00:00:00Z",
        "2001-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2001-04-31T00:00:00Z",
        "2001-01-01T24:00:00Z",
        "2001-01-01T00:60:00Z",
        "2001-01-01T00:00:60Z",
        "\uFF12001-01-01T00:00:00Z",
        // References are decoded once; one that is malformed, names a
        // character no document may hold or names an entity nothing declared
        // makes no date, as it makes no document for plistlib.
        "2024-05-06T07:08:09&#122;",
        "2024-05-06T07:08:09&#X5A;",
        "2024-05-06T07:08:09&#90",
        "2024-05-06T07:08:09&#;",
        "2024-05-06T07:08:09&#x;",
        "2024-05-06T07:08:09&#x5G;",
        "2024-05-06T07:08:09&#xFFFE;",
        "2024-05-06T07:08:09Z&#0;",
        "2024-05-06T07:08:09Z&#xD800;",
        "2024-05-06T07:08:09Z&#x110000;",
        "2024-05-06T07:08:09Z&#99999999999999999999;",
        "2024-05-06T07:08:09&z;",
        "2024-05-06T07:08:09&amp;#90;",
        "2024-05-06T07:08:09&lt;",
        "&#65298;024-05-06T07:08:09Z",
        "<![CDATA[2024-05-06T07:08:09&#90;]]>",
        // Text after the Z names no one date: plistlib passes over it, and
        // would read these as 2024-05-06T07:08:09Z and 07:08:00Z.
        "2024-05-06T07:08:09Zjunk",
        "2024-05-06T07:08:09Z&amp;",
        "2024-05-06T07:08:09Z&#65;",
        "2024-05-06T07:08:09Z&#10;junk",
        "2024-05-06T07:08:09Z+05:00",
        "2024-05-06T07:08Z:09",
    };
    for (std::string_view bad : bads) {
        SCOPED_TRACE(bad);
        try {
            PropertyListSerialization::read(xmlDate(bad));
            ADD_FAILURE() << "read";
        } catch (const PropertyListError& error) {
            // Every refusal names the date in its message and is never reported as cut short.
            EXPECT_NE(std::string_view(error.what()).find("date"), std::string_view::npos) << error.what();
            EXPECT_FALSE(error.isCutShort());
        }
    }
    for (std::string_view empty : {"<plist><date/></plist>", "<plist><array><date /></array></plist>",
                                   "<plist><dict><key>d</key><date></date></dict></plist>"}) {
        SCOPED_TRACE(empty);
        // An empty date element, whether self-closing or with nothing inside, is refused like
        // empty text.
        EXPECT_THROW(PropertyListSerialization::read(empty), PropertyListError);
    }
}

// The dates are read from the document's text, so they must be found exactly
// where an XML reader finds date elements, and nowhere else.
TEST(PropertyListSerializationTest, XmlDatesAreFoundWhereverTheDocumentHoldsThem) {
    const PlistValue y1900 = PlistValue::fromDate(-3187296000);
    const PlistValue y2100 = PlistValue::fromDate(3124137600);
    const std::string d1900 = "<date>1900-01-01T00:00:00Z</date>";
    const std::string d2100 = "<date>2100-01-01T00:00:00Z</date>";
    const struct {
        std::string document;
        PlistValue expected;
    } cases[] = {
        {"<plist>" + d2100 + "</plist>", y2100},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><array>" +
             d1900 + d2100 + "</array></plist>",
         array({y1900, y2100})},
        // Markup that only looks like a date element.
        {"<plist><array><!-- <date>junk</date> -->" + d1900 +
             "<string><![CDATA[<date>junk</date>]]></string><?pi <date>junk</date> ?>" + d2100 +
             "</array></plist>",
         array({y1900, text("<date>junk</date>"), y2100})},
        {"<!DOCTYPE plist [ <!ENTITY x \"<date>junk</date>\"> ]><plist><array>" + d2100 + "</array></plist>",
         array({y2100})},
        {"<plist><array><string>&lt;date>junk&lt;/date></string>" + d1900 + "</array></plist>",
         array({text("<date>junk</date>"), y1900})},
        // Attributes, white space in tags, and a tag with a quoted ">".
        {"<plist><array><date a=\"x>y\">1900-01-01T00:00:00Z</date ><date\n>2100-01-01T00:00:00Z</date\n>"
         "</array></plist>",
         array({y1900, y2100})},
        // A key given twice keeps its last value; the first date goes with it.
        {"<plist><dict><key>a</key>" + d1900 + "<key>b</key>" + d1900 + "<key>a</key>" + d2100 +
             "</dict></plist>",
         dictionary({{"a", y2100}, {"b", y1900}})},
        // Nothing after the root value is read, dates with no date in them included.
        {"<plist><array>" + d1900 + "</array><date>junk</date></plist><date/>", array({y1900})},
        {"<plist>" + d1900 + "<date>junk</date></plist>", y1900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(PropertyListSerialization::read(c.document), c.expected);
    }
}

namespace {

// A bookmarks file with one item whose `field` holds `text`.
PlistValue fileWithLongText(std::string_view field, const std::string& text) {
    // field chooses where text goes: the UUID, the title, the URL, an extra value, a key, or data
    // under Sync. The other fields keep short fixed values.
    PlistDictionary item;
    item.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeLeaf"));
    item.set("WebBookmarkUUID", PlistValue::fromString(field == "uuid" ? text : "5A0E2D1C-0000-4000-8000-1"));
    PlistDictionary uri;
    uri.set("title", PlistValue::fromString(field == "title" ? text : "Short"));
    item.set("URIDictionary", PlistValue(std::move(uri)));
    item.set("URLString", PlistValue::fromString(field == "url" ? text : "https://example.com/"));
    if (field == "unknown value") {
        item.set("UnknownText", PlistValue::fromString(text));
    } else if (field == "unknown key") {
        // Here the long text is the key itself.
        item.set(text, PlistValue::fromInteger(1));
    } else if (field == "data") {
        PlistDictionary sync;
        sync.set("Data", PlistValue::fromData(text));
        item.set("Sync", PlistValue(std::move(sync)));
    }
    PlistDictionary root;
    root.set("Children", PlistValue(PlistArray{PlistValue(std::move(item))}));
    root.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeList"));
    return PlistValue(std::move(root));
}

}  // namespace

TEST(BinaryPropertyListTest, TextsOfEveryLengthAroundTheChunkSizesReadAndWriteBackWhole) {
    // ASCII is stored as is, other text as UTF-16 and turned into UTF-8 on reading.
    const std::vector<std::pair<std::string_view, std::string_view>> alphabets = {{"ascii", "a"},
                                                                                  {"utf-16", "\xc3\xa9"}};
    for (const std::size_t length : quorvane::testing::textLengthsAroundChunkSizes()) {
        for (const auto& [alphabet, unit] : alphabets) {
            const std::string text = quorvane::testing::longText(length, unit);
            // Only ASCII goes into every field; the UTF-16 text is tried only in the URL and the
            // title.
            const auto fields = alphabet == "ascii"
                                    ? std::vector<std::string_view>{"url",           "title",       "uuid",
                                                                    "unknown value", "unknown key", "data"}
                                    : std::vector<std::string_view>{"url", "title"};
            for (std::string_view field : fields) {
                SCOPED_TRACE(std::string(field) + " of " + std::to_string(length) + " bytes, " +
                             std::string(alphabet));
                const PlistValue file = fileWithLongText(field, text);
                const std::string written = BinaryPropertyList::write(file);
                const PlistValue read = BinaryPropertyList::read(written);
                ASSERT_EQ(read, file);
                // Rewriting what was read must reproduce the same bytes, not just an equal tree.
                EXPECT_EQ(BinaryPropertyList::write(read), written);
            }
        }
    }
}

// A file of many megabytes is read into chunks of huge pages: texts around
// the largest that still shares such a chunk, and enough others to fill
// several, come back whole, and so does a part taken out of the tree.
TEST(BinaryPropertyListTest, ALargeFileReadsWholeThroughChunksOfHugePages) {
    // 2 << 20 is 2 MiB; the first texts sit one byte below, at and above it, and one is three
    // times as long.
    const std::size_t sharesAChunk = std::size_t{2} << 20;
    PlistArray items;
    for (const std::size_t length : {sharesAChunk - 1, sharesAChunk, sharesAChunk + 1, 3 * sharesAChunk}) {
        items.push_back(text(quorvane::testing::longText(length)));
    }
    for (int i = 0; i < 200; ++i) {
        const std::string title = quorvane::testing::longText(65536 + i, i % 2 == 0 ? "a" : "\xc3\xa9");
        items.push_back(dictionary({{"title", text(title)}, {"n", PlistValue::fromInteger(i)}}));
    }
    const PlistValue file(std::move(items));
    const std::string written = BinaryPropertyList::write(file);
    // The file must exceed 16 MiB so that it spans several chunks.
    ASSERT_GT(written.size(), std::size_t{16} << 20);
    std::optional<PlistValue> read = BinaryPropertyList::read(written);
    ASSERT_EQ(*read, file);
    EXPECT_EQ(BinaryPropertyList::write(*read), written);
    // Item 150 is moved out whole and item 151's dictionary is moved out. Both must stay intact
    // after the parsed tree is reset.
    PlistValue taken = std::move((*read->array())[150]);
    PlistDictionary assigned = std::move(*(*read->array())[151].dictionary());
    read.reset();
    EXPECT_EQ(taken, (*file.array())[150]);
    EXPECT_EQ(PlistValue(std::move(assigned)), (*file.array())[151]);
}

TEST(TextPropertyListTest, ReadsEveryConstruct) {
    // Local text and dictionary lambdas shadow the helpers of the same names.
    auto text = [](std::string_view value) { return PlistValue::fromString(value); };
    auto dictionary = [](std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
        PlistDictionary result;
        for (const auto& [key, value] : entries) {
            result.set(key, value);
        }
        return PlistValue(std::move(result));
    };
    struct Case {
        std::string_view input;
        PlistValue expected;
    };
    const Case cases[] = {
        {"bare-string_1.0/$:x", text("bare-string_1.0/$:x")},
        {"\xEF\xBB\xBF \"a b\"", text("a b")},
        {"'single \\'quoted\\''", text("single 'quoted'")},
        {R"("\a\b\f\n\r\t\v\\\"\q\101\0127")", text("\a\b\f\n\r\t\v\\\"qA\n7")},
        {R"("\U00e9\u20AC\UD83D\UDE00\U41")", text("\u00e9\u20ac\U0001F600A")},
        {"\"caf\u00e9 as UTF-8\"", text("caf\u00e9 as UTF-8")},
        {"<>", PlistValue::fromData("")},
        {"< 00ff\n7A >", PlistValue::fromData(std::string_view("\x00\xffz", 3))},
        {"()", PlistValue(PlistArray{})},
        {"(a, (b), {c = d;},)", PlistValue(PlistArray{text("a"), PlistValue(PlistArray{text("b")}),
                                                      dictionary({{"c", text("d")}})})},
        {"{}", dictionary({})},
        {"/* c */ { // c\n \"k\" = v; 'x y' = (); }",
         dictionary({{"k", text("v")}, {"x y", PlistValue(PlistArray{})}})},
        // The body of a dictionary without braces, as in a strings file.
        {"a = b; \"c\" = <01>; d;",
         dictionary({{"a", text("b")}, {"c", PlistValue::fromData("\x01")}, {"d", text("d")}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Every construct, the brace-less body included, must be recognised as text form before it
        // is read.
        EXPECT_TRUE(TextPropertyList::hasTextHeader(c.input));
        EXPECT_EQ(TextPropertyList::read(c.input), c.expected);
    }
}

TEST(TextPropertyListTest, RefusesWhatDoesNotFollowTheFormat) {
    // kMaxDepth + 1 nested arrays; the 1376 case shows kMaxDepth are still accepted.
    std::string deep(BinaryPropertyList::kMaxDepth + 1, '(');
    deep += std::string(BinaryPropertyList::kMaxDepth + 1, ')');
    const std::string_view bads[] = {
        "{ a = b }",   "{ a = b; a = c; }", "{ a b; }", "{ = b; }",  "(a b)",   "(a,,b)",
        "(a",          "{ a = (; }",        "\"open",   "<0g>",      "<abc>",   "<00",
        "\"\\UD83D\"", "\"\\UDE00\"",       "\"\\U\"",  "\"\\200\"", "/* open", "a = b",
        "\xC3(",       "\"\xFF\"",          "a; b",     deep};
    for (std::string_view bad : bads) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(TextPropertyList::read(bad), PropertyListError);
    }
    // The format has no dates: one in the <*D...> form is refused, never read as something else.
    EXPECT_THROW(TextPropertyList::read("<*D2001-01-01 00:00:00 +0000>"), PropertyListError);
    std::string nested(BinaryPropertyList::kMaxDepth, '(');
    nested += std::string(BinaryPropertyList::kMaxDepth, ')');
    EXPECT_NO_THROW(TextPropertyList::read(nested));
}
