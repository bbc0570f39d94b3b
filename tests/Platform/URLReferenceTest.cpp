/*
 * Checks that parseURLReference splits a reference into an optional scheme, an optional host and a
 * percent-decoded path, and that graphemeCount counts user-perceived characters.
 */
#include <gtest/gtest.h>

#include "Platform/Text.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {
namespace {

TEST(URLReference, ParsesReferencesAndKeepsSchemeAndHostAsWritten) {
    struct Case {
        const char* text;
        bool parses;
        std::optional<std::string> scheme;
        std::optional<std::string> host;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {"https://WWW.Example.COM/a", true, "https", "WWW.Example.COM", "/a"},
             {"HTTPS://x.org:8080/p%20q?x=1#f", true, "HTTPS", "x.org", "/p q"},
             {"https://user:pw@[::1]:80/", true, "https", "[::1]", "/"},
             {"file:///etc/passwd", true, "file", "", "/etc/passwd"},
             {"mailto:a@b.c", true, "mailto", std::nullopt, "a@b.c"},
             {"https://bücher.de/été", true, "https", "bücher.de", "/été"},
             {"foo/bar", true, std::nullopt, std::nullopt, "foo/bar"},
             {"//host/x", true, std::nullopt, "host", "/x"},
             {"", true, std::nullopt, std::nullopt, ""},
             {"a b", false, {}, {}, ""},
             {"https://a/b c", false, {}, {}, ""},
             {"https://a/%zz", false, {}, {}, ""},
             {"https://a/%2", false, {}, {}, ""},
             {"1http://x", false, {}, {}, ""},
             {"https://a:port/", false, {}, {}, ""},
             {"https://[zz]/", false, {}, {}, ""},
             {"https://a<b/", false, {}, {}, ""},
         }) {
        SCOPED_TRACE(c.text);
        auto reference = parseURLReference(c.text);
        // An ASSERT failure returns from the whole test, so rows after a wrong parse result are
        // not checked.
        ASSERT_EQ(reference.has_value(), c.parses);
        if (reference) {
            EXPECT_EQ(reference->scheme, c.scheme);
            EXPECT_EQ(reference->host, c.host);
            EXPECT_EQ(reference->path, c.path);
        }
    }
}

// A combining mark joins its base, two regional indicators form one flag, and CRLF is one cluster,
// so each of those counts as 1.
TEST(GraphemeClusters, CountsUserPerceivedCharacters) {
    EXPECT_EQ(graphemeCount("ab"), 2u);
    EXPECT_EQ(graphemeCount("e\u0301"), 1u);               // e + combining acute
    EXPECT_EQ(graphemeCount("\U0001F1E9\U0001F1EA"), 1u);  // a flag
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
    EXPECT_EQ(graphemeCount(""), 0u);
}

}  // namespace
}  // namespace quorvane
