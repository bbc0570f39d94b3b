/*
 * Checks that PopoverSpotlightSource hands the popover view model's bookmarks, folders and read
 * failure to the Spotlight indexer unchanged, and that its subscriptions report each assignment to
 * a watched property.
 */
#include <gtest/gtest.h>

#include "App/DesktopSearch/PopoverSpotlightSource.hpp"
#include "App/DesktopSearch/SpotlightItems.hpp"
#include "Popover/PopoverTestSupport.hpp"

namespace quorvane {
namespace {

using testing::bookmarkNode;
using testing::folderNode;
using testing::safariTree;

// The indexer reads the popover's real model: its active bookmarks, its
// folders in their order, its read failure, and a call per assignment.
class PopoverSpotlightSourceTest : public testing::PopoverModelTest {
  protected:
    PopoverSpotlightSourceTest() {
        container
            .tree(safariTree(json::array{
                folderNode("F1", "Work", json::array{bookmarkNode("B1", "One", "https://example.com/1")}),
                bookmarkNode("B2", "Two", "https://example.org/2"),
                bookmarkNode("B3", "Three", "https://example.net/3")}))
            .bookmarkMetadata(json::object{{"B3", json::object{{"status", "trashed"}}}});
    }
};

TEST_F(PopoverSpotlightSourceTest, ReadsTheModelAndCallsOncePerAssignment) {
    PopoverViewModel& model = start();
    PopoverSpotlightSource source(model);
    int calls = 0;
    std::vector<Subscription> subscriptions = source.observe([&] { ++calls; });
    // observe calls the handler once on subscribing, before any change.
    EXPECT_EQ(calls, 1);

    SpotlightInputs inputs = source.inputs();
    EXPECT_FALSE(inputs.readFailure);
    std::vector<std::string> bookmarks;
    inputs.bookmarks.forEach([&](const JoinedBookmark& b) { bookmarks.emplace_back(b.id.view()); });
    EXPECT_EQ(bookmarks, (std::vector<std::string>{"B1", "B2"}));  // the trashed one is not active
    std::vector<std::string> folders;
    inputs.forEachFolder([&](const JoinedFolder& f) { folders.emplace_back(f.id.view()); });
    std::vector<std::string> expected;
    // The expected order comes from the model's own folder list, so the source must keep that
    // order exactly.
    for (const JoinedFolder& folder : model.allFolders()) {
        expected.emplace_back(folder.id.view());
    }
    EXPECT_EQ(folders, expected);
    EXPECT_NE(std::find(folders.begin(), folders.end(), "F1"), folders.end());

    model.readFailure = ReadFailure::unreadable;
    EXPECT_TRUE(source.inputs().readFailure);
    // Self-assignment still counts. Each watched property calls once per assignment whatever the
    // value, so these three assignments take the count from 1 to 4.
    model.allBookmarksFlat = *model.allBookmarksFlat;
    model.rootFolders = *model.rootFolders;
    EXPECT_EQ(calls, 4);
    model.searchText = "x";  // not watched
    EXPECT_EQ(calls, 4);

    // Dropping the subscriptions stops every call.
    subscriptions.clear();
    model.readFailure = std::nullopt;
    EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace quorvane
