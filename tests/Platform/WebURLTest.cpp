/*
 * Checks that WebURL::parse accepts only absolute URLs, where the scheme begins with a letter and
 * may contain digits, '+', '-' and '.'. Any blank, control, Unicode line or space separator, or
 * ill-formed UTF-8 byte anywhere causes rejection, and accepted text and scheme are kept exactly
 * as written.
 */
#include <gtest/gtest.h>

#include "Platform/WebURL.hpp"

namespace quorvane {
namespace {

TEST(WebURL, AcceptsOnlyAbsoluteUrlsWithoutBlanksOrControls) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a?b=1&c=d", true},
        {"file:///tmp/x", true},
        {"mailto:a@b.org", true},
        {"x-my+app.1:thing", true},
        {"https://例え.jp/パス", true},
        {"example.com", false},
        {"-x:y", false},
        {"1http://x", false},
        {"", false},
        {":nothing", false},
        {"https://e.com/a b", false},
        {"https://e.com/\ta", false},
        {"https://e.com/\x7F", false},
        {"https://e.com/\u00A0", false},
        {"https://e.com/\u2028", false},
        {"https://e.com/\xC2\x85", false},
        {"https://e.com/\xFF", false},
    };
    for (const auto& [text, accepted] : cases) {
        auto url = WebURL::parse(text);
        EXPECT_EQ(url.has_value(), accepted) << text;
        if (url) {
            // text() must return the input unchanged, and the final check shows the scheme keeps
            // its upper case.
            EXPECT_EQ(url->text(), text);
        }
    }
    EXPECT_EQ(WebURL::parse("HTTPS://x")->scheme(), "HTTPS");
}

}  // namespace
}  // namespace quorvane
