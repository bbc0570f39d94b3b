// Files read and written back by our codec must read back equal in two
// independent readers: libplist and Python's plistlib.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "Support/TempDir.hpp"
#include "tools/BookmarkFileGenerator.hpp"

// The environment handed to the spawned python3 by posix_spawnp.
extern char** environ;

using namespace quorvane;

namespace {

// Deleter that lets unique_ptr release libplist trees with plist_free.
struct NodeFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Parses with libplist's binary reader when the bytes carry a binary header, and with its XML
// reader otherwise. The returned Node owns whatever libplist produced, possibly null.
Node libplistRead(const std::string& bytes) {
    plist_t node = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    } else {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    }
    return Node(node);
}

// Copies a libplist string out through the given accessor and frees libplist's allocation. A null
// result reads as empty.
std::string takeString(plist_t node, void (*get)(plist_t, char**)) {
    char* text = nullptr;
    get(node, &text);
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
}

// Compares two libplist trees through libplist's own accessors.
::testing::AssertionResult sameNode(plist_t a, plist_t b, const std::string& path) {
    auto differ = [&](const std::string& what) {
        return ::testing::AssertionFailure() << path << ": " << what;
    };
    // Two missing nodes match; exactly one missing, such as a key absent from b, is a difference.
    if (a == nullptr || b == nullptr) {
        return a == b ? ::testing::AssertionSuccess() : differ("missing");
    }
    plist_type type = plist_get_node_type(a);
    // Only handles a dictionary in a against a UID in b, the direction in which an XML original
    // meets a rewritten UID.
    if (type == PLIST_DICT && plist_get_node_type(b) == PLIST_UID) {
        // The XML form's {"CF$UID": n}, which libplist leaves a dictionary.
        plist_t number = plist_dict_get_item(a, "CF$UID");
        uint64_t x = 0;
        // The starting values differ, so a missing or non-integer CF$UID entry can never look
        // equal.
        uint64_t y = 1;
        if (number != nullptr && plist_get_node_type(number) == PLIST_UINT) {
            plist_get_uint_val(number, &x);
            plist_get_uid_val(b, &y);
        }
        // The dictionary must hold nothing but CF$UID, and its number must equal the UID.
        return plist_dict_get_size(a) == 1 && x == y ? ::testing::AssertionSuccess() : differ("UIDs differ");
    }
    if (type != plist_get_node_type(b)) {
        return differ("types differ");
    }
    switch (type) {
        case PLIST_DICT: {
            // Sizes are checked first, so looking up every key of a in b is enough to catch keys
            // that only b has.
            if (plist_dict_get_size(a) != plist_dict_get_size(b)) {
                return differ("sizes differ");
            }
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(a, &it);
            ::testing::AssertionResult result = ::testing::AssertionSuccess();
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(a, it, &key, &value);
                // The iterator yields a null value once the dictionary is exhausted; the key from
                // that last step is still freed.
                if (value == nullptr) {
                    std::free(key);
                    break;
                }
                std::string name = key;
                std::free(key);
                // After the first difference no more comparisons are made, but the loop keeps
                // running to free each key, and that first failure is what gets returned.
                if (result) {
                    result = sameNode(value, plist_dict_get_item(b, name.c_str()), path + "/" + name);
                }
            }
            std::free(it);
            return result;
        }
        case PLIST_ARRAY: {
            uint32_t size = plist_array_get_size(a);
            if (size != plist_array_get_size(b)) {
                return differ("sizes differ");
            }
            for (uint32_t i = 0; i < size; ++i) {
                auto result = sameNode(plist_array_get_item(a, i), plist_array_get_item(b, i),
                                       path + "/" + std::to_string(i));
                if (!result) {
                    return result;
                }
            }
            return ::testing::AssertionSuccess();
        }
        case PLIST_STRING:
            return takeString(a, plist_get_string_val) == takeString(b, plist_get_string_val)
                       ? ::testing::AssertionSuccess()
                       : differ("strings differ");
        case PLIST_DATA: {
            char* x = nullptr;
            char* y = nullptr;
            uint64_t xn = 0;
            uint64_t yn = 0;
            plist_get_data_val(a, &x, &xn);
            plist_get_data_val(b, &y, &yn);
            // A length of zero skips memcmp, so empty data compares equal whatever pointers
            // libplist returned.
            bool same = xn == yn && (xn == 0 || std::memcmp(x, y, xn) == 0);
            std::free(x);
            std::free(y);
            return same ? ::testing::AssertionSuccess() : differ("data differ");
        }
        default:
            // Numbers, dates, booleans and UIDs: libplist's own value comparison.
            return plist_compare_node_value(a, b) ? ::testing::AssertionSuccess() : differ("values differ");
    }
}

// Runs a command looked up on PATH and waits for it. It returns the exit status, or -1 when the
// spawn fails or the child did not exit normally.
int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The strings are only read by the spawn; const_cast merely meets the char* signature of
        // argv.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Original {
    std::string name;
    std::string bytes;
    // plistlib reads {"CF$UID": n} in XML as a dictionary where Foundation and
    // libplist read a UID, so XML originals with UIDs are left to libplist.
    bool plistlibComparable;
};

// Builds the corpus: three generated trees of 400 items (seeds 1 to 3), each written in binary and
// in XML, followed by the fixture files.
std::vector<Original> originals() {
    std::vector<Original> files;
    for (std::uint64_t seed : {1, 2, 3}) {
        PlistValue tree = tools::BookmarkFileGenerator(400, seed).generate();
        files.push_back(
            {"generated-" + std::to_string(seed) + ".bplist", BinaryPropertyList::write(tree), true});
        files.push_back(
            {"generated-" + std::to_string(seed) + ".xml", tools::XmlPlistWriter::write(tree), false});
    }
    for (const char* name :
         {"all-types.plistlib.bplist", "bookmarks.plistlib.bplist", "bookmarks.plistlib.xml",
          "far-dates.plistlib.bplist", "far-dates.plistlib.xml", "generated-60.bplist", "generated-60.xml"}) {
        auto bytes = readWholeFile(quorvane::testing::fixturesDirectory() / "plist" / name);
        EXPECT_TRUE(bytes) << name;
        // A missing fixture records a failure and continues with empty bytes. Every
        // plistlib-written fixture goes to plistlib; of the generated files only the binary ones
        // do.
        files.push_back({name, bytes.value_or(""),
                         std::string_view(name).find("generated") == std::string_view::npos ||
                             std::string_view(name).ends_with(".bplist")});
    }
    return files;
}

}  // namespace

TEST(PropertyListRoundTripTest, RewrittenFilesReadBackEqualInLibplistAndPlistlib) {
    quorvane::testing::TempDir dir;
    // One python3 call at the end gets the script and then the original and rewritten paths, two
    // at a time.
    std::vector<std::string> pairs = {
        "python3", (std::filesystem::path(QUORVANE_SOURCE_DIR) / "tools/plist_compare.py").string()};
    for (const Original& original : originals()) {
        PlistValue tree = PropertyListSerialization::read(original.bytes);
        std::string rewritten = PropertyListSerialization::write(tree);
        // Our own codec must first read its rewrite back to the same tree.
        EXPECT_EQ(PropertyListSerialization::read(rewritten), tree) << original.name;

        Node before = libplistRead(original.bytes);
        Node after = libplistRead(rewritten);
        // libplist must parse the rewrite. The original may come back null, and sameNode then
        // reports it as missing.
        ASSERT_NE(after, nullptr) << original.name;
        EXPECT_TRUE(sameNode(before.get(), after.get(), original.name));

        if (original.plistlibComparable) {
            dir.write(original.name, original.bytes);
            dir.write(original.name + ".rewritten", rewritten);
            pairs.push_back((dir / original.name).string());
            pairs.push_back((dir / (original.name + ".rewritten")).string());
        }
    }
    // The script's exit status 0 means plistlib saw every pair as equal.
    EXPECT_EQ(run(pairs), 0) << "plistlib saw a difference";
}

TEST(PropertyListRoundTripTest, BinaryAndXmlFormsOfOneFixtureReadToTheSameTree) {
    auto binary = readWholeFile(quorvane::testing::fixturesDirectory() / "plist/generated-60.bplist");
    auto xml = readWholeFile(quorvane::testing::fixturesDirectory() / "plist/generated-60.xml");
    ASSERT_TRUE(binary && xml);
    EXPECT_EQ(PropertyListSerialization::read(*binary), PropertyListSerialization::read(*xml));
    // The fixture also matches the generator's tree for 60 items with seed 11.
    EXPECT_EQ(PropertyListSerialization::read(*binary), tools::BookmarkFileGenerator(60, 11).generate());
}
