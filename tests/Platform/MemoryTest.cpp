#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/HeldBytes.hpp"
#include "Platform/HugePages.hpp"
#include "Platform/ProcessMemory.hpp"

using namespace quorvane;

namespace {

constexpr std::size_t kHugePage = kHugePageBytes;

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::set<std::string> mappingFlags(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream words(line.substr(8));
            std::set<std::string> flags;
            for (std::string flag; words >> flag;) {
                flags.insert(flag);
            }
            return flags;
        }
    }
    return {};
}

}  // namespace

TEST(HeldBytes, CountsChunksAsTheAllocatorHandsThemOut) {
    struct Case {
        std::size_t request;
        std::size_t chunk;
    };
    const Case cases[] = {
        {1, 32},
        {24, 32},
        {25, 48},
        {40, 48},
        {41, 64},
        {256 * 1024 - 1, 256 * 1024 + 16},
        // Mapped alone from 256 KiB on: the header and whole pages.
        {256 * 1024, 256 * 1024 + 4096},
        {1 << 20, (1 << 20) + 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeldBytes::chunk(c.request), c.chunk) << c.request;
    }
    HeldBytes tally;
    tally.allocation(0);
    tally.string("fifteen or less");
    EXPECT_EQ(tally.total(), 0u);
    tally.string(std::string(40, 'x'));
    std::vector<std::uint64_t> numbers;
    numbers.reserve(10);
    tally.vector(numbers);
    EXPECT_EQ(tally.total(), HeldBytes::chunk(41) + HeldBytes::chunk(80));
}

TEST(HeldBytes, ASharedAllocationCountsOnceWhoeverNamesIt) {
    auto block = std::make_unique<char[]>(1000);
    auto other = std::make_unique<char[]>(100);
    HeldBytes tally;
    tally.sharedAllocation(block.get());
    const std::size_t once = tally.total();
    EXPECT_GE(once, 1000u);
    tally.sharedAllocation(other.get());
    tally.sharedAllocation(block.get());
    tally.sharedAllocation(other.get());
    tally.sharedAllocation(nullptr);
    EXPECT_GE(tally.total() - once, 100u);
    EXPECT_LT(tally.total() - once, 1000u);

    int object = 0;
    EXPECT_TRUE(tally.firstVisit(&object));
    EXPECT_FALSE(tally.firstVisit(&object));
    EXPECT_FALSE(tally.firstVisit(nullptr));
}

// The request for huge pages marks the address range; left on it after the
// buffer is freed, the kernel would fill the range with whole huge pages again
// whatever lives there, memory nobody uses.
TEST(HugePagesWhileFilling, TheRangeKeepsNoRequestOnceFilled) {
    const std::size_t length = 3 * kHugePage;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* bytes = static_cast<char*>(mapping);
    // Some whole 2 MiB stretch lies inside, wherever the mapping starts.
    const auto start = reinterpret_cast<std::uintptr_t>(bytes);
    char* stretch = reinterpret_cast<char*>((start + kHugePage - 1) & ~(kHugePage - 1));
    {
        HugePagesWhileFilling filling(bytes, length);
        const auto flags = mappingFlags(stretch);
        if (flags.count("hg") == 0) {
            munmap(mapping, length);
            GTEST_SKIP() << "this kernel takes no huge-page requests";
        }
        std::fill(bytes, bytes + length, 'x');
    }
    EXPECT_EQ(mappingFlags(stretch).count("hg"), 0u);
    EXPECT_EQ(bytes[length - 1], 'x');
    // A buffer that moved takes its request along.
    {
        HugePagesWhileFilling filling(nullptr, 0);
        filling.reset(bytes, length);
        EXPECT_EQ(mappingFlags(stretch).count("hg"), 1u);
    }
    EXPECT_EQ(mappingFlags(stretch).count("hg"), 0u);
    munmap(mapping, length);
}

// A buffer about to be filled whole gets its pages at once, every page it
// touches and no other, and keeps what it already held.
TEST(PopulateForFilling, MakesTheBuffersPagesResidentAndNoOthers) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = 64;
    void* mapping = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    char* bytes = static_cast<char*>(mapping);
    bytes[10 * page] = 'x';
    // From inside page 10 to inside page 29.
    populateForFilling(bytes + 10 * page + 100, 19 * page);
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(mapping, pages * page, resident.data()), 0);
    if ((resident[11] & 1) == 0) {
        munmap(mapping, pages * page);
        GTEST_SKIP() << "this kernel populates nothing on request";
    }
    for (std::size_t i = 0; i < pages; ++i) {
        EXPECT_EQ(resident[i] & 1, i >= 10 && i <= 29 ? 1 : 0) << "page " << i;
    }
    EXPECT_EQ(bytes[10 * page], 'x');
    EXPECT_EQ(bytes[20 * page], 0);
    populateForFilling(nullptr, 0);
    munmap(mapping, pages * page);
}

// A large buffer starts on a huge page, so that every huge page of it can be
// one; mapped on its own, it goes back to the system when it is freed.
TEST(HugePageAligned, LargeBuffersStartOnAHugePageAndGoBackWhenFreed) {
    struct Case {
        std::size_t bytes;
        bool mapped;
    };
    for (const Case& c : {Case{2, false}, Case{kHugePage - 1, false}, Case{kHugePage, true},
                          Case{5 * kHugePage + 123, true}}) {
        SCOPED_TRACE(c.bytes);
        const std::size_t before = hugePageAlignedMappedBytes();
        char* memory = static_cast<char*>(allocateHugePageAligned(c.bytes));
        memory[0] = 'a';
        memory[c.bytes - 1] = 'z';
        if (c.mapped) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % kHugePage, 0u);
            EXPECT_GE(hugePageAlignedMappedBytes(), before + c.bytes);
        } else {
            EXPECT_EQ(hugePageAlignedMappedBytes(), before);
        }
        EXPECT_EQ(memory[0], 'a');
        EXPECT_EQ(memory[c.bytes - 1], 'z');
        freeHugePageAligned(memory, c.bytes);
        EXPECT_EQ(hugePageAlignedMappedBytes(), before);
    }
    // A vector that grows takes each of its buffers the same way.
    std::vector<std::uint64_t, HugePageAlignedAllocator<std::uint64_t>> values;
    for (std::uint64_t i = 0; i < kHugePage / 4; ++i) {
        values.push_back(i);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % kHugePage, 0u);
    EXPECT_EQ(values.back(), kHugePage / 4 - 1);
}

TEST(ProcessMemory, ReadsItsOwnResidentMemory) {
    const auto before = residentAnonymousBytes();
    ASSERT_TRUE(before.has_value());
    const std::size_t length = 8 << 20;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    std::fill(static_cast<char*>(mapping), static_cast<char*>(mapping) + length, 'x');
    const auto after = residentAnonymousBytes();
    munmap(mapping, length);
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *before + length / 2);
}
