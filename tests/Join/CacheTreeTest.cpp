#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Join/CacheTree.hpp"
#include "Join/SafariJoinAdapterError.hpp"
#include "Platform/Json.hpp"

namespace quorvane::testing {
namespace {

// The tree as the join sees it: what it reads of each node reachable from the
// roots, children nested.
std::string describe(const CacheTree& tree, std::uint32_t begin, std::uint32_t end) {
    std::string text;
    for (std::uint32_t at = begin; at < end; at = tree.nodes[at].end) {
        const CacheTreeNode& node = tree.nodes[at];
        text += "{" + node.id + "|" + node.title + "|" + node.url;
        if (node.hasChildren) {
            text += "[" + describe(tree, node.childrenBegin, node.childrenEnd) + "]";
        }
        text += "}";
    }
    return text;
}

std::string describe(const CacheTree& tree) {
    return describe(tree, tree.rootsBegin, tree.rootsEnd);
}

// What reading the bytes gives: the tree, or the error.
struct Outcome {
    std::optional<std::string> tree;
    std::optional<SafariJoinAdapterError> error;
};

Outcome streamed(const std::string& text) {
    SharedTextArena texts(256);
    try {
        return {describe(readCacheTree(text, texts)), std::nullopt};
    } catch (const SafariJoinAdapterException& error) {
        return {std::nullopt, error.error()};
    }
}

// The same document read through a parsed document, with the rules of the cache:
// not an object is missing, no "tree" list of objects malformed.
Outcome parsed(const std::string& text) {
    SharedTextArena texts(256);
    auto document = parseJson(text);
    if (!document || !document->is_object()) {
        return {std::nullopt, SafariJoinAdapterError::plistCacheMissing};
    }
    const json::array* tree = jsonObjectArray(document->get_object(), "tree");
    if (tree == nullptr) {
        return {std::nullopt, SafariJoinAdapterError::plistCacheMalformed};
    }
    return {describe(collectCacheTree(*tree, texts)), std::nullopt};
}

TEST(CacheTree, StreamedReadAgreesWithTheParsedDocument) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nested",
         R"({"tree":[{"id":"r","title":"R","children":[{"id":"a","url":"u"},{"id":"f","children":[]}]}]})",
         "{r|R|[{a||u}{f||[]}]}"},
        {"children before id", R"({"tree":[{"children":[{"id":"k"}],"title":"T","id":"p"}]})",
         "{p|T|[{k||}]}"},
        {"last id holds", R"({"tree":[{"id":"a","id":"b"}]})", "{b||}"},
        {"last id not a text", R"({"tree":[{"id":"a","id":5}]})", "{||}"},
        {"other types read as missing", R"({"tree":[{"id":1,"title":null,"url":["u"]}]})", "{||}"},
        {"children of non-objects ignored", R"({"tree":[{"id":"p","children":[{"id":"k"},7]}]})", "{p||}"},
        {"children not a list", R"({"tree":[{"id":"p","children":{"id":"k"}}]})", "{p||}"},
        {"later children replace", R"({"tree":[{"id":"p","children":[{"id":"x"}],"children":[{"id":"y"}]}]})",
         "{p||[{y||}]}"},
        {"later bad children replace", R"({"tree":[{"id":"p","children":[{"id":"x"}],"children":[1]}]})",
         "{p||}"},
        {"later good children replace", R"({"tree":[{"id":"p","children":[1],"children":[{"id":"y"}]}]})",
         "{p||[{y||}]}"},
        {"nested junk skipped",
         R"({"tree":[{"id":"p","meta":{"id":"x","children":[{"id":"y"}]},"list":[{"id":"z"}],"n":[[{"id":"q"}]]}]})",
         "{p||}"},
        {"escaped key and texts", R"({"tree":[{"i\u0064":"a\u00e9\n","title":"\"T\"","url":"x\/y"}]})",
         "{a\u00e9\n|\"T\"|x/y}"},
        {"other top-level keys", R"({"x":{"tree":[{"id":"no"}]},"tree":[{"id":"yes"}],"y":[1,{"tree":2}]})",
         "{yes||}"},
        {"last tree holds", R"({"tree":[{"id":"first"}],"tree":[{"id":"second"}]})", "{second||}"},
        {"tree after a bad one", R"({"tree":3,"tree":[]})", ""},
        {"empty tree", R"({"tree":[]})", ""},
        {"spaces around", " \n{\"tree\":[{}]} \t\r\n", "{||}"},
        {"siblings after a deep subtree",
         R"({"tree":[{"id":"a","children":[{"id":"b","children":[{"id":"c"}]},{"id":"d"}]},{"id":"e"}]})",
         "{a||[{b||[{c||}]}{d||}]}{e||}"},
    };
    for (const auto& c : cases) {
        const Outcome fromBytes = streamed(c.text);
        const Outcome fromDocument = parsed(c.text);
        EXPECT_EQ(fromBytes.tree, c.expected) << c.name;
        EXPECT_EQ(fromBytes.tree, fromDocument.tree) << c.name;
        EXPECT_EQ(fromBytes.error, fromDocument.error) << c.name;
    }
}

TEST(CacheTree, ErrorsAgreeWithTheParsedDocument) {
    using Error = SafariJoinAdapterError;
    struct Case {
        const char* name;
        std::string text;
        Error expected;
    };
    const Case cases[] = {
        {"empty", "", Error::plistCacheMissing},
        {"not JSON", "tree", Error::plistCacheMissing},
        {"cut short", R"({"tree":[{"id":"a"})", Error::plistCacheMissing},
        {"array", R"([{"tree":[]}])", Error::plistCacheMissing},
        {"text", R"("tree")", Error::plistCacheMissing},
        {"trailing garbage", R"({"tree":[]} x)", Error::plistCacheMissing},
        {"second document", R"({"tree":[]}{})", Error::plistCacheMissing},
        {"invalid UTF-8", "{\"tree\":[{\"id\":\"\xff\"}]}", Error::plistCacheMissing},
        {"no tree", "{}", Error::plistCacheMalformed},
        {"tree null", R"({"tree":null})", Error::plistCacheMalformed},
        {"tree object", R"({"tree":{}})", Error::plistCacheMalformed},
        {"tree of numbers", R"({"tree":[1]})", Error::plistCacheMalformed},
        {"tree of lists", R"({"tree":[[]]})", Error::plistCacheMalformed},
        {"tree with a text", R"({"tree":[{"id":"a"},"b"]})", Error::plistCacheMalformed},
        {"last tree bad", R"({"tree":[],"tree":3})", Error::plistCacheMalformed},
        {"too deep",
         "{\"tree\":[],\"x\":" + std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']') +
             "}",
         Error::plistCacheMissing},
    };
    for (const auto& c : cases) {
        const Outcome fromBytes = streamed(c.text);
        EXPECT_EQ(fromBytes.error, std::optional<Error>(c.expected)) << c.name;
        EXPECT_EQ(fromBytes.error, parsed(c.text).error) << c.name;
        EXPECT_FALSE(fromBytes.tree) << c.name;
    }
}

TEST(CacheTree, NodeTextsOutliveTheArena) {
    CacheTree tree;
    {
        SharedTextArena texts(64);
        tree = readCacheTree(
            R"({"tree":[{"id":"0123456789abcdef-long-enough-for-several-blocks","title":"T"}]})", texts);
    }
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].id, "0123456789abcdef-long-enough-for-several-blocks");
    EXPECT_EQ(tree.nodes[0].title, "T");
}

}  // namespace
}  // namespace quorvane::testing
