/*
 * Checks SharedText, a 16-byte handle to counted bytes, and SharedTextArena, which packs short
 * texts into shared blocks. The fixture's TearDown runs a leak check after each test. The table of
 * sources lets most tests repeat over every way a text gets its bytes: its own block, an arena
 * block, a long arena text, a static string and a lasting string. The tests copy, move, share and
 * drop texts and arenas in varied orders and across threads, then read what survives. A miscount
 * therefore shows up as a leak or as an invalid read.
 */
#include "Join/SharedText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <compare>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Defined only when building under the address sanitizer with the leak-check interface header
// present; elsewhere TearDown checks nothing.
#define QUORVANE_CHECKS_LEAKS 1
#endif

namespace quorvane {
namespace {

// Pins the handle at 16 bytes, so a change to its layout fails the build rather than a test.
static_assert(sizeof(SharedText) == 16);

// A miscounted block either outlives every text (a leak, caught here rather than
// only at exit so that the failing test names itself) or goes while a text
// still reads it (caught by the address sanitizer at the read).
class SharedTextTest : public ::testing::Test {
  protected:
    void TearDown() override {
#ifdef QUORVANE_CHECKS_LEAKS
        // A recoverable check reports the leaks found so far and lets the run go on, so later
        // tests still run; any nonzero result fails the test that just ended.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a block was never freed";
#endif
    }
};

// Distinct content of `length` bytes for the `index`th text.
std::string content(std::size_t index, std::size_t length) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i) {
        // Letters start 7 further on per index: content(0, 3) is "abc", and content(1, 3) starts
        // at 'a' + 7 = 'h', giving "hij".
        text[i] = static_cast<char>('a' + (index * 7 + i) % 26);
    }
    return text;
}

// The ways a text gets its bytes; the tests below must hold for each.
struct Source {
    const char* name;
    std::function<SharedText(SharedTextArena&, const std::string&)> make;
};

// The "static" source ignores its argument and always yields "static text", so the tests take the
// expected bytes from the made text rather than from what they passed in. "arena, long" adds 40
// bytes, so even a short input goes over the one-eighth limit.
const Source kSources[] = {
    {"own block", [](SharedTextArena&, const std::string& text) { return SharedText(text); }},
    {"arena", [](SharedTextArena& arena, const std::string& text) { return arena.make(text); }},
    // Longer than an eighth of the arena's 256-byte blocks.
    {"arena, long",
     [](SharedTextArena& arena, const std::string& text) { return arena.make(text + content(0, 40)); }},
    {"static", [](SharedTextArena&, const std::string&) { return SharedText::ofStatic("static text"); }},
    {"lasting", [](SharedTextArena&, const std::string& text) { return SharedText::lasting(text); }},
};

TEST_F(SharedTextTest, CopiesMovesAndAssignmentsShareTheBytesAndOutliveEveryOther) {
    for (const Source& source : kSources) {
        SCOPED_TRACE(source.name);
        auto arena = std::make_unique<SharedTextArena>(256);
        auto original = std::make_unique<SharedText>(source.make(*arena, "shared bytes"));
        const std::string expected = original->str();
        // The pointer is kept to show later that every copy, move and assignment points at these
        // very bytes rather than at a copy.
        const char* const bytes = original->data();

        SharedText copied(*original);
        // Starts as a different text, so the copy assignment below must let go of that one.
        SharedText assigned = SharedText("something else");
        assigned = *original;
        SharedText moved(std::move(copied));
        // Moved-from texts are read on purpose: each must be left empty, with size zero.
        EXPECT_TRUE(copied.empty());
        // Holds an arena text of its own, which the move assignment must release.
        SharedText moveAssigned = arena->make("other");
        moveAssigned = std::move(moved);
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(moved.size(), 0u);
        copied = *original;
        SharedText& alias = copied;
        // Self copy assignment and then self move assignment through an alias must leave the bytes
        // and their count intact, as the checks below confirm.
        copied = alias;
        copied = std::move(alias);
        for (const SharedText* text : {&copied, &assigned, &moveAssigned}) {
            EXPECT_EQ(text->data(), bytes);
            EXPECT_EQ(*text, expected);
        }

        // After these four steps moveAssigned holds the last reference. For every source,
        // including arena blocks whose arena is gone, its bytes must still read correctly.
        original.reset();
        arena.reset();
        copied = SharedText();
        assigned = SharedText();
        EXPECT_EQ(moveAssigned.data(), bytes);
        EXPECT_EQ(moveAssigned, expected);
    }
}

TEST_F(SharedTextTest, EmptyTextsAreEmptyWhereverTheyComeFrom) {
    SharedTextArena arena;
    const SharedText text("abc");
    // The last entry is a zero-length share cut from a live text, so even an empty view into real
    // bytes must compare and copy as empty.
    for (const SharedText& empty : {SharedText(), SharedText(""), SharedText::ofStatic(""), arena.make(""),
                                    arena.share(text, text.view().substr(1, 0))}) {
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty, "");
        EXPECT_EQ(SharedText(empty), "");
    }
}

TEST_F(SharedTextTest, ArenaPacksShortTextsAndGivesLongOnesABlockOfTheirOwn) {
    SharedTextArena arena(256);
    const SharedText first = arena.make("ab");
    // At 33 bytes this is over an eighth of the 256-byte block, which is 32. It goes to a block of
    // its own and leaves the current block untouched.
    const SharedText longText = arena.make(content(0, 33));
    const SharedText second = arena.make("cd");
    // "cd" lands right after "ab", which shows that the long text took no room from the shared
    // block.
    EXPECT_EQ(second.data(), first.data() + 2);
    EXPECT_EQ(longText, content(0, 33));
    // Exactly an eighth of the block still goes into it.
    const SharedText eighth = arena.make(content(1, 32));
    EXPECT_EQ(eighth.data(), second.data() + 2);
}

// The arena holds advance counts of its blocks; whichever of it and its texts
// goes first, every block must go exactly once, after its last text.
enum class Order { ArenaFirst, TextsFirst, Interleaved };

TEST_F(SharedTextTest, ArenaTextsKeepTheirBytesWhateverGoesFirst) {
    struct Case {
        const char* name;
        std::size_t blockSize;
        std::size_t count;
        std::size_t maxLength;
        Order order;
    };
    // 256-byte blocks take texts of up to 32 bytes, so 40 gives some their own block;
    // thousands of one-byte texts to a block exhaust many batches of advance counts.
    const Case cases[] = {
        {"small blocks, arena first", 256, 2000, 40, Order::ArenaFirst},
        {"small blocks, texts first", 256, 2000, 40, Order::TextsFirst},
        {"small blocks, interleaved", 256, 2000, 40, Order::Interleaved},
        {"one-byte texts, arena first", SharedTextArena::kDefaultBlockSize, 3000, 1, Order::ArenaFirst},
        {"one-byte texts, texts first", SharedTextArena::kDefaultBlockSize, 3000, 1, Order::TextsFirst},
        {"a full block and one more, interleaved", 64, 65, 1, Order::Interleaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arena = std::make_unique<SharedTextArena>(c.blockSize);
        std::vector<std::string> expected;
        std::vector<SharedText> texts;
        for (std::size_t i = 0; i < c.count; ++i) {
            // Lengths run from 1 to maxLength. With 40, i = 32 gives the first 33-byte text, too
            // long to share a 256-byte block. With 1, every text is one byte.
            expected.push_back(content(i, 1 + i % c.maxLength));
            texts.push_back(arena->make(expected.back()));
        }
        // Drops every even-indexed text and blanks its expected string, since a default text
        // compares equal to "".
        if (c.order == Order::Interleaved) {
            for (std::size_t i = 0; i < texts.size(); i += 2) {
                texts[i] = SharedText();
                expected[i].clear();
            }
        }
        // With all texts gone before the arena, the checking loop below has nothing to read, and
        // only the leak check judges this order.
        if (c.order == Order::TextsFirst) {
            texts.clear();
        }
        // In every order the arena goes before the surviving texts are read, so they depend on
        // their own counts alone.
        arena.reset();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_EQ(texts[i], expected[i]) << i;
        }
    }
}

// A block of the arena's shipped size keeps its bytes while any count is
// left and goes with the last (a block that never goes fails the leak check).
TEST_F(SharedTextTest, ABlockGoesWithItsLastCount) {
    const std::size_t size = SharedTextArena::kDefaultBlockSize;
    // The test expects a new block to start with one count. After one retain and one release it
    // still holds one, so its last byte is read; the second release must free it.
    SharedText::Block* block = SharedText::Block::make(size);
    std::fill(block->bytes(), block->bytes() + size, 'x');
    block->retain();
    block->release();
    // The address sanitizer would flag this read if the first release had freed the block.
    EXPECT_EQ(block->bytes()[size - 1], 'x');
    block->release();
}

TEST_F(SharedTextTest, MovedArenasHandOverTheirBlocks) {
    auto texts = std::make_unique<SharedTextArena>(256);
    const SharedText a = texts->make("ab");
    SharedTextArena moved(std::move(*texts));
    texts.reset();
    // The moved-to arena carries on in the same block, so "cd" follows "ab" directly.
    const SharedText b = moved.make("cd");
    EXPECT_EQ(b.data(), a.data() + 2);

    SharedTextArena other(256);
    const SharedText c = other.make("ef");
    const SharedText shared = other.share(a);
    // Replacing other's state must not free the bytes of c, which other made, nor those of shared,
    // which other took from a.
    other = std::move(moved);
    EXPECT_EQ(other.make("gh").data(), b.data() + 2);
    // "abcdefab" is a, b, c and then the share of a, in that order.
    EXPECT_EQ(a.str() + b + c + shared, "abcdefab");
    // A moved-from arena is expected to stay usable and to make fresh texts.
    EXPECT_EQ(moved.make("new"), "new");
}

TEST_F(SharedTextTest, ArenaSharesAnyTextAndItsPartsWithoutCopying) {
    for (const Source& source : kSources) {
        for (const bool arenaFirst : {true, false}) {
            SCOPED_TRACE(std::string(source.name) + (arenaFirst ? ", arena first" : ", texts first"));
            SharedTextArena maker(256);
            auto original = std::make_unique<SharedText>(source.make(maker, "a shared text"));
            const std::string expected = original->str();
            auto arena = std::make_unique<SharedTextArena>(256);
            // A block the arena has moved on from, and its current one.
            const SharedText own = arena->make("own text");
            // "own text" is 8 bytes and the fillers add 30 × 11 = 330 more, far past 256. "own"
            // therefore sits in a block the arena is no longer filling.
            for (int i = 0; i < 30; ++i) {
                arena->make("filler text");
            }
            const SharedText current = arena->make("current");

            std::vector<SharedText> shares;
            // There are 1,200 shares of a few blocks, drawing on their counts again and again. The
            // pointer checks below show that none of them is a copy.
            for (int i = 0; i < 300; ++i) {
                shares.push_back(arena->share(*original));
                shares.push_back(arena->share(*original, original->view().substr(2, 6)));
                shares.push_back(arena->share(own, own.view().substr(4)));
                shares.push_back(arena->share(current));
            }
            EXPECT_EQ(shares[0].data(), original->data());
            EXPECT_EQ(shares[1].data(), original->data() + 2);
            EXPECT_EQ(shares[2].data(), own.data() + 4);
            EXPECT_EQ(shares[3].data(), current.data());
            // With the original gone, and the arena too when arenaFirst, each share must keep its
            // block alive by itself.
            original.reset();
            if (arenaFirst) {
                arena.reset();
            }
            for (std::size_t i = 0; i < shares.size(); i += 4) {
                ASSERT_EQ(shares[i], expected);
                ASSERT_EQ(shares[i + 1], expected.substr(2, 6));
                // own.view().substr(4) of "own text" is "text".
                ASSERT_EQ(shares[i + 2], "text");
                ASSERT_EQ(shares[i + 3], "current");
            }
        }
    }
}

TEST_F(SharedTextTest, ArenaSharingFromManyBlocksGivesEvictedCountsBack) {
    for (const bool arenaFirst : {true, false}) {
        SCOPED_TRACE(arenaFirst ? "arena first" : "texts first");
        std::vector<SharedText> sources;
        SharedTextArena maker(64);
        // Even indices give 5-byte texts with blocks of their own. Odd ones give 8-byte texts,
        // exactly an eighth of maker's 64-byte blocks, so those 20 pack eight to a block over
        // three blocks.
        for (std::size_t i = 0; i < 40; ++i) {
            // Alternately blocks of one text and blocks of a foreign arena (8 bytes each).
            sources.push_back(i % 2 == 0 ? SharedText(content(i, 5)) : maker.make(content(i, 8)));
        }
        auto arena = std::make_unique<SharedTextArena>(256);
        std::vector<SharedText> shares;
        // Several passes, so that evicted blocks are taken up again.
        for (int pass = 0; pass < 3; ++pass) {
            for (const SharedText& source : sources) {
                shares.push_back(arena->share(source));
                shares.push_back(arena->share(source, source.view().substr(1, 2)));
            }
        }
        // The contents are copied out before the sources go, so the shares become the only holders
        // of those blocks.
        const std::vector<std::string> expected(sources.begin(), sources.end());
        sources.clear();
        if (arenaFirst) {
            arena.reset();
        }
        for (std::size_t i = 0; i < shares.size(); i += 2) {
            // Each source yields two shares per pass, so pair i / 2 wraps over the 40 sources: i =
            // 82 is pair 41, which is source 1 in the second pass.
            const std::string& text = expected[(i / 2) % expected.size()];
            ASSERT_EQ(shares[i], text) << i;
            ASSERT_EQ(shares[i + 1], text.substr(1, 2)) << i;
        }
        shares.clear();
    }
}

TEST_F(SharedTextTest, ThreadsCopyAndDropTextsWhileTheirArenaGoes) {
    auto arena = std::make_unique<SharedTextArena>(256);
    std::vector<std::string> expected;
    std::vector<SharedText> texts;
    for (std::size_t i = 0; i < 200; ++i) {
        expected.push_back(content(i, 1 + i % 30));
        texts.push_back(arena->make(expected.back()));
    }
    std::atomic<int> started{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread gets its own vector of 200 copies, made on this thread when the lambda is
        // built, so every thread holds counts before anything is dropped.
        threads.emplace_back([&, mine = texts] {
            started.fetch_add(1);
            // The counter reaches 5 only after the main thread has seen all four threads start and
            // added its own one. From then on the copying and the arena's teardown overlap.
            while (started.load() < 5) {
            }
            for (int round = 0; round < 50; ++round) {
                // Copies and then drops 200 texts each round, changing counts on blocks that
                // another thread may be releasing at the same moment.
                std::vector<SharedText> copies(mine.begin(), mine.end());
                for (std::size_t i = 0; i < copies.size(); ++i) {
                    // Mismatches are tallied and checked once, after the join.
                    if (copies[i] != expected[i]) {
                        wrong.fetch_add(1);
                    }
                }
            }
        });
    }
    while (started.load() < 4) {
    }
    started.fetch_add(1);
    // The arena and the main thread's texts go while the threads are still running.
    arena.reset();
    texts.clear();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SharedTextTest, ComparesByBytesWithEveryKindOfText) {
    struct Case {
        const char* left;
        const char* right;
        std::strong_ordering order;
    };
    // 'Z' (0x5A) sorts before 'a' (0x61), so there is no case folding. The two-byte string starts
    // with 0xC3, and the expected greater against 'e' shows that bytes compare as unsigned.
    const Case cases[] = {
        {"abc", "abc", std::strong_ordering::equal},   {"abc", "abd", std::strong_ordering::less},
        {"abd", "abc", std::strong_ordering::greater}, {"ab", "abc", std::strong_ordering::less},
        {"", "a", std::strong_ordering::less},         {"", "", std::strong_ordering::equal},
        {"Z", "a", std::strong_ordering::less},        {"\xC3\xA9", "e", std::strong_ordering::greater},
    };
    SharedTextArena arena;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " / " + c.right);
        const bool equal = c.order == std::strong_ordering::equal;
        const bool less = c.order == std::strong_ordering::less;
        const SharedText left = arena.make(c.left);
        const SharedText other(c.right);
        const std::string string(c.right);
        const std::string_view view(c.right);
        const char* pointer = c.right;

        EXPECT_EQ(left <=> other, c.order);
        EXPECT_EQ(left <=> view, c.order);
        EXPECT_EQ(left <=> string, c.order);
        // The pointer forms read c.right as a null-terminated string.
        EXPECT_EQ(left <=> pointer, c.order);
        EXPECT_EQ(left == other, equal);
        EXPECT_EQ(left == view, equal);
        EXPECT_EQ(left == string, equal);
        EXPECT_EQ(left == pointer, equal);
        EXPECT_EQ(other == left, equal);
        EXPECT_EQ(view != left, !equal);
        EXPECT_EQ(string != left, !equal);
        EXPECT_EQ(pointer != left, !equal);
        EXPECT_EQ(left < other, less);
        EXPECT_EQ(left < string, less);
        EXPECT_EQ(left < pointer, less);
        EXPECT_EQ(string > left, less);
        EXPECT_EQ(pointer > left, less);
        EXPECT_EQ(view > left, less);
        EXPECT_EQ(std::hash<SharedText>{}(left) == std::hash<SharedText>{}(other), equal);
        // A text's hash must equal the std::hash of a std::string_view over the same bytes.
        EXPECT_EQ(std::hash<SharedText>{}(other), std::hash<std::string_view>{}(view));
    }
}

TEST_F(SharedTextTest, ConcatenatesAndPrintsAsText) {
    const SharedText text("mid");
    const std::string string("S");
    // A string literal may lead the sum, and the result compares equal to the plainly joined text.
    EXPECT_EQ("<" + text + ">", "<mid>");
    EXPECT_EQ(text + string, "midS");
    EXPECT_EQ(string + text, "Smid");
    EXPECT_EQ(text + std::string_view("v"), "midv");
    EXPECT_EQ(text + SharedText::ofStatic("!"), "mid!");
    std::ostringstream stream;
    // An empty text writes nothing to the stream.
    stream << text << SharedText();
    EXPECT_EQ(stream.str(), "mid");
}

TEST_F(SharedTextTest, LastingTextsAreOneCopyPerDistinctText) {
    const SharedText a = SharedText::lasting("installation");
    // It is built at run time from two pieces, yet must still find the single copy made for a.
    const SharedText b = SharedText::lasting(std::string("install") + "ation");
    const SharedText other = SharedText::lasting("installation 2");
    EXPECT_EQ(a, "installation");
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(other, "installation 2");
    EXPECT_NE(other.data(), a.data());
    // Lasting texts are not counted: copying one from a block that is gone is safe.
    SharedText copy;
    {
        SharedTextArena arena;
        copy = arena.share(a);
    }
    // The share points at the lasting bytes themselves, not at a copy in the arena's block.
    EXPECT_EQ(copy.data(), a.data());
}

}  // namespace
}  // namespace quorvane
