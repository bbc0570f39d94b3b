/*
 * Drives the popover model's item activation through a DesktopURLOpener whose program is a fixture
 * that records its argv into the file named by QUORVANE_TEST_OPENER_ARGV. The tree holds one
 * acceptable link and three the model must refuse. Refused links never close the popover. The good
 * link closes it once, and its URL reaches the opener as the file's one NUL-terminated entry.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include "App/URLOpening.hpp"
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane::testing {
namespace {

class PopoverOpenerTest : public PopoverModelTest {
  protected:
    PopoverOpenerTest() {
        container.tree(safariTree(json::array{bookmarkNode("good", "Good", "https://example.com/a?b=1&c=d"),
                                              bookmarkNode("bare", "Bare", "example.com"),
                                              bookmarkNode("dash", "Dash", "-x:y"),
                                              bookmarkNode("blank", "Blank", "https://e.com/a b")}));
        ::setenv("QUORVANE_TEST_OPENER_ARGV", argvFile().c_str(), 1);
    }
    // Unset here so the variable does not carry into later tests in the same process.
    ~PopoverOpenerTest() override { ::unsetenv("QUORVANE_TEST_OPENER_ARGV"); }

    std::filesystem::path argvFile() const { return dir.path() / "argv"; }

    // The opener runs on its own; its file appears whole when it is done.
    std::optional<std::string> argvWritten(std::chrono::milliseconds within) const {
        // Polls every 5 ms until the deadline, so a slow opener is waited for but a missing one
        // gives nullopt and the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(argvFile())) {
                return dir.read("argv");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
};

TEST_F(PopoverOpenerTest, ReturnHandsTheOpenerExactlyOneCheckedArgument) {
    auto opener =
        std::make_shared<DesktopURLOpener>((fixturesDirectory() / "opener" / "record-argv").string());
    auto given = dependencies();
    given.openURL = [opener](const std::string& url) { opener->open(url); };
    start(std::move(given));
    int closes = 0;
    model->closePopover = [&] { ++closes; };

    // "bare" has no scheme, "dash" starts with a dash and "blank" holds a space; each activation
    // must return false before anything closes.
    for (const char* refused : {"bare", "dash", "blank"}) {
        SCOPED_TRACE(refused);
        model->focus = FocusRegion::list(refused);
        EXPECT_FALSE(model->activateFocusedItem());
    }
    EXPECT_EQ(closes, 0);
    model->focus = FocusRegion::list("good");
    EXPECT_TRUE(model->activateFocusedItem());
    EXPECT_EQ(closes, 1);
    const auto argv = argvWritten(std::chrono::seconds(20));
    ASSERT_TRUE(argv.has_value());
    // The expected bytes are the URL, with its "?" and "&" unchanged, plus a single NUL, so
    // exactly one argument was passed.
    EXPECT_EQ(*argv, std::string("https://example.com/a?b=1&c=d") + '\0');
}

}  // namespace
}  // namespace quorvane::testing
