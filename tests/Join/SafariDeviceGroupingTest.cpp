/*
 * Tests SafariDeviceGrouping, which loads a grouping script from a directory and runs it through
 * computeGrouping on folder roots, a devices object, a local id and a grouping flag. Each fixture
 * directory under grouping holds a script variant that drives one failure or one result shape.
 * Failures surface as SafariDeviceGroupingException, which carries an error kind and a message,
 * and construction failures are checked apart from compute failures. The last group runs the
 * script bundled in the build's Resources directory against a JSON fixture of roots, devices and a
 * local id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Join/SafariDeviceGrouping.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// Only builds the path and checks nothing, so a row name with no directory behind it still gives a
// path, which the no-such-row case relies on.
std::filesystem::path fixtureScripts(const std::string& row) {
    return quorvane::testing::fixturesDirectory() / "grouping" / row;
}

// Returns a fresh one-root list on each call, so every compute gets its own input.
std::vector<json::object> oneRoot() {
    return {json::object{
        {"id", "r1"}, {"name", "Phone"}, {"cloudSourceDeviceId", "d1"}, {"isCloudSyncRoot", true}}};
}

// Shared compute call for the fixture tests: no devices, local id "local" and grouping on, so only
// the fixture script decides the outcome.
GroupingResult computeWith(SafariDeviceGrouping& grouping) {
    return grouping.computeGrouping(oneRoot(), json::object{}, "local", true);
}

// The error a callable throws, or nothing when it succeeds.
template <typename F>
std::optional<SafariDeviceGroupingException> failureOf(F&& fn) {
    // Only SafariDeviceGroupingException is caught; any other exception escapes and fails the test
    // instead of being reported as success.
    try {
        fn();
    } catch (const SafariDeviceGroupingException& error) {
        return error;
    }
    // Reached only when fn returned normally.
    return std::nullopt;
}

// One expected construction failure: the fixture row, the error kind and the message, which is
// compared exactly.
struct ConstructionCase {
    const char* row;
    SafariDeviceGroupingError error;
    const char* message;
};

TEST(SafariDeviceGrouping, ConstructionFailures) {
    // The first two rows fail while running script code and prefix the JavaScript error text with
    // the stage that failed; the third has nothing to load and reports resourceMissing.
    const ConstructionCase cases[] = {
        {"throws-on-load", SafariDeviceGroupingError::evaluationFailed,
         "DeviceGrouping.js failed to evaluate: Error: broken at load"},
        {"blocks-adapter", SafariDeviceGroupingError::evaluationFailed,
         "Shim evaluation failed: TypeError: declaration failed"},
        {"no-such-row", SafariDeviceGroupingError::resourceMissing, ""},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the trace names the row that failed.
        SCOPED_TRACE(c.row);
        // The object is built and destroyed inside the lambda, so only a throwing constructor
        // produces a failure.
        auto failure = failureOf([&] { SafariDeviceGrouping grouping(fixtureScripts(c.row)); });
        // ASSERT returns from the whole test, so a row that constructs without error also skips
        // the rows after it.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), c.error);
        EXPECT_EQ(failure->message(), c.message);
    }
}

// Three ways to have no readable script: a file holding escaped bytes, a directory where the
// script should be, and an empty optional meaning no directory at all; each must give
// resourceMissing, not evaluationFailed.
TEST(SafariDeviceGrouping, ResourceMissingWhenTheScriptCannotBeRead) {
    TempDir notText;
    notText.write("DeviceGrouping.js", "var DeviceGrouping = {}; // \xff\xfe");
    TempDir directoryInstead;
    std::filesystem::create_directories(directoryInstead / "DeviceGrouping.js");
    // The constructor takes an optional path, and the empty optional is the no-directory case.
    for (const std::optional<std::filesystem::path>& dir :
         {std::optional(notText.path()), std::optional(directoryInstead.path()),
          std::optional<std::filesystem::path>()}) {
        auto failure = failureOf([&] { SafariDeviceGrouping grouping(dir); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), SafariDeviceGroupingError::resourceMissing);
    }
}

TEST(SafariDeviceGrouping, EngineThatCannotStartIsAnEvaluationFailure) {
    // The hook answers true only for the context-creation point, so only that step is made to
    // fail.
    FaultInjection::setHook(
        [](std::string_view point) { return point == "SafariDeviceGrouping.createContext"; });
    auto failure = failureOf([] { SafariDeviceGrouping grouping(fixtureScripts("minimal")); });
    // Cleared before any ASSERT, so a failed assertion cannot return early and leave the hook
    // installed for later tests.
    FaultInjection::clearHook();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), SafariDeviceGroupingError::evaluationFailed);
    EXPECT_EQ(failure->message(), "JSContext could not be constructed");
}

struct ComputeFailureCase {
    const char* row;
    SafariDeviceGroupingError error;
};

// These scripts load without error; each row fails only on the shape of the value computeGrouping
// returns.
TEST(SafariDeviceGrouping, ResultsOfTheWrongShapeAreMalformed) {
    const ComputeFailureCase cases[] = {
        {"missing-folder-tooltips", SafariDeviceGroupingError::resultMalformed},
        {"number-in-visible-ids", SafariDeviceGroupingError::resultMalformed},
        {"label-not-text", SafariDeviceGroupingError::resultMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Built outside failureOf, so a constructor throw here fails the test outright instead of
        // passing as the expected compute failure.
        SafariDeviceGrouping grouping(fixtureScripts(c.row));
        auto failure = failureOf([&] { computeWith(grouping); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), c.error);
    }
}

// The fixture throws only on its first compute; the second call returning r1 shows a failed
// compute leaves nothing behind that spoils the next one.
TEST(SafariDeviceGrouping, ThrowingComputeFailsAndTheNextOneStartsClean) {
    SafariDeviceGrouping grouping(fixtureScripts("throws-on-compute-once"));
    auto failure = failureOf([&] { computeWith(grouping); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), SafariDeviceGroupingError::evaluationFailed);
    EXPECT_EQ(failure->message(), "Error: no devices yet");
    EXPECT_EQ(computeWith(grouping).visibleFolderIds, std::set<std::string>{"r1"});
}

TEST(SafariDeviceGrouping, ExceptionTextsOfTheCall) {
    // This fixture's throw carries no message of its own, so the fixed fallback text is what is
    // expected.
    SafariDeviceGrouping throwsNothing(fixtureScripts("throws-undefined"));
    auto failure = failureOf([&] { computeWith(throwsNothing); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "unknown JS exception");

    SafariDeviceGrouping dropsAdapter(fixtureScripts("drops-adapter"));
    // drops-adapter succeeds once and fails from then on, so this first call must run before the
    // checked one.
    EXPECT_NO_THROW(computeWith(dropsAdapter));
    failure = failureOf([&] { computeWith(dropsAdapter); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), SafariDeviceGroupingError::evaluationFailed);
    // Only the presence of TypeError is matched, not the full engine text.
    EXPECT_NE(failure->message().find("TypeError"), std::string::npos) << failure->message();
}

// A fixture that gives no device tooltips or sync info yields an empty map and an empty optional,
// not an error.
TEST(SafariDeviceGrouping, OptionalPartsOfTheResult) {
    SafariDeviceGrouping minimal(fixtureScripts("minimal"));
    GroupingResult result = computeWith(minimal);
    EXPECT_EQ(result.visibleFolderIds, std::set<std::string>{"r1"});
    EXPECT_EQ(result.hiddenFolderIds, std::set<std::string>{"r2"});
    EXPECT_EQ(result.folderLabels, (std::map<std::string, std::string>{{"r1", "Phone"}}));
    EXPECT_EQ(result.folderTooltips, (std::map<std::string, std::string>{{"r1", "From the phone"}}));
    EXPECT_TRUE(result.deviceTooltips.empty());
    EXPECT_FALSE(result.localBrowserSyncInfo);

    // Repeated ids in the script's lists collapse into single set entries.
    SafariDeviceGrouping duplicates(fixtureScripts("duplicate-ids"));
    result = computeWith(duplicates);
    EXPECT_EQ(result.visibleFolderIds, std::set<std::string>{"r1"});
    EXPECT_EQ(result.hiddenFolderIds, std::set<std::string>{"r2"});

    // Sync info is kept only with a whole count and a tooltip; a fractional count or a missing
    // tooltip drops it completely instead of rounding or filling in a default.
    const std::pair<const char*, std::optional<LocalBrowserSyncInfo>> syncCases[] = {
        {"synced-count-fraction", std::nullopt},
        {"synced-count-whole", LocalBrowserSyncInfo{3, "Synced with three browsers"}},
        {"synced-count-without-tooltip", std::nullopt},
    };
    for (const auto& [row, expected] : syncCases) {
        SCOPED_TRACE(row);
        SafariDeviceGrouping grouping(fixtureScripts(row));
        EXPECT_EQ(computeWith(grouping).localBrowserSyncInfo, expected);
    }
}

TEST(SafariDeviceGrouping, ArgumentsReachTheScriptAsData) {
    // echoes-arguments hands back the JSON of every argument under the label "args", so the test
    // can compare what the script received with what was passed.
    SafariDeviceGrouping grouping(fixtureScripts("echoes-arguments"));
    // Texts that would break out of a string if they were ever pasted into source.
    std::string localId = "\"); throw 1; (\" \xF0\x9F\x93\xB1";
    std::vector<json::object> roots = {json::object{
        {"id", "r1"}, {"name", "'}\\n"}, {"cloudSourceDeviceId", nullptr}, {"isCloudSyncRoot", true}}};
    json::object devices{{"d1", json::object{{"deviceName", "</script>"}}}};
    GroupingResult result = grouping.computeGrouping(roots, devices, localId, false);

    // An empty result here would mean the echoed label is not JSON.
    auto echoed = parseJson(result.folderLabels.at("args"));
    ASSERT_TRUE(echoed);
    // The boolean argument arrives as an options object, the fourth echoed element, and the local
    // id arrives as a plain JSON string.
    json::array expected{json::array(roots.begin(), roots.end()), devices, json::string(localId),
                         json::object{{"groupSyncedBrowsers", false}}};
    EXPECT_EQ(*echoed, json::value(expected));
    // A character built from two surrogate escapes comes back as one UTF-8 character.
    EXPECT_EQ(result.folderLabels.at("phone"), "\xF0\x9F\x93\xB1 Phone");
    EXPECT_EQ(result.deviceTooltips, (std::map<std::string, std::string>{{"d1", "tooltip of d1 with 2"}}));
}

// Our own script, as the build bundles it.
class DeviceGroupingScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loads roots, devices and localId from one JSON fixture; an ASSERT in SetUp stops the
        // test before any compute runs on partial data.
        auto text = readWholeFile(quorvane::testing::fixturesDirectory() / "grouping" /
                                  "three-devices-two-browsers.json");
        ASSERT_TRUE(text);
        auto value = parseJson(*text);
        ASSERT_TRUE(value && value->is_object());
        fixture = value->get_object();
        // Roots are copied out one by one because computeGrouping takes a vector of objects, not a
        // JSON array.
        for (const auto& root : fixture.at("roots").as_array()) {
            roots.push_back(root.as_object());
        }
    }

    GroupingResult compute(bool groupSyncedBrowsers) {
        // Devices and localId always come from the fixture; only the grouping flag varies between
        // tests.
        return grouping.computeGrouping(roots, fixture.at("devices").as_object(),
                                        std::string(fixture.at("localId").as_string()), groupSyncedBrowsers);
    }

    // Runs the real bundled script, not a fixture; as a member it is constructed before SetUp, so
    // a missing or broken bundle fails every test in this group.
    SafariDeviceGrouping grouping{quorvane::testing::buildDirectory() / "Quorvane.app/Contents/Resources"};
    json::object fixture;
    std::vector<json::object> roots;
};

TEST_F(DeviceGroupingScriptTest, GroupsBrowsersOfOneDevice) {
    GroupingResult result = compute(true);
    // root-mac-safari belongs to the local browser and is hidden in both grouping modes.
    EXPECT_EQ(result.hiddenFolderIds, std::set<std::string>{"root-mac-safari"});
    EXPECT_EQ(result.visibleFolderIds,
              (std::set<std::string>{"root-mac-chrome", "root-pc-firefox", "root-pc-edge", "root-tab-chrome",
                                     "root-tab-firefox", "root-gone", "root-imported"}));
    std::map<std::string, std::string> labels = result.folderLabels;
    // The hidden root's label is not checked, so it is removed before the whole map is compared.
    labels.erase("root-mac-safari");
    EXPECT_EQ(labels, (std::map<std::string, std::string>{
                          {"root-mac-chrome", "Work Mac"},
                          {"root-pc-firefox", "Home PC \u00b7 Firefox"},
                          {"root-pc-edge", "Home PC \u00b7 Edge"},
                          {"root-tab-chrome", "Tablet \u00b7 Chrome"},
                          {"root-tab-firefox", "Kitchen tablet \u00b7 Firefox"},
                          {"root-gone", "Old laptop"},
                          {"root-imported", "Imported"},
                      }));
    EXPECT_EQ(result.folderTooltips.at("root-mac-chrome"),
              "Bookmarks from Chrome on Work Mac (this device).");
    EXPECT_EQ(result.folderTooltips.at("root-pc-firefox"),
              "Bookmarks from Firefox on Home PC. Synced with Edge on the same device.");
    EXPECT_EQ(result.folderTooltips.at("root-tab-chrome"),
              "Bookmarks from Chrome on Tablet. Synced with Firefox on the same device.");
    EXPECT_EQ(result.folderTooltips.at("root-gone"),
              "Bookmarks synced from a device this browser has not heard from yet.");
    // A root whose device is unknown still gets a generic tooltip, as root-gone and root-imported
    // show.
    EXPECT_EQ(result.folderTooltips.at("root-imported"), "Bookmarks synced from another device.");

    EXPECT_EQ(result.deviceTooltips, (std::map<std::string, std::string>{
                                         {"mac-safari", "Synced from this browser."},
                                         {"mac-chrome", "Synced from Chrome on Work Mac."},
                                         {"pc-firefox", "Synced from Firefox on Home PC."},
                                         {"pc-edge", "Synced from Edge on Home PC."},
                                         {"tab-chrome", "Synced from Chrome on Tablet."},
                                         {"tab-firefox", "Synced from Firefox on Kitchen tablet."},
                                         {"gone-device", "Synced from another device."},
                                     }));
    // Exactly one other browser, Chrome on Work Mac, shares the local device, so the count is 1.
    EXPECT_EQ(result.localBrowserSyncInfo, (LocalBrowserSyncInfo{1, "Synced with Chrome on this device."}));
}

TEST_F(DeviceGroupingScriptTest, EachBrowserStandsAloneWhenNotGrouped) {
    GroupingResult result = compute(false);
    EXPECT_EQ(result.hiddenFolderIds, std::set<std::string>{"root-mac-safari"});
    // With grouping off the Mac's Chrome root also carries its browser in the label, which it does
    // not when grouped.
    EXPECT_EQ(result.folderLabels.at("root-mac-chrome"), "Work Mac \u00b7 Chrome");
    EXPECT_EQ(result.folderLabels.at("root-pc-firefox"), "Home PC \u00b7 Firefox");
    EXPECT_EQ(result.folderTooltips.at("root-pc-firefox"), "Bookmarks from Firefox on Home PC.");
    EXPECT_FALSE(result.localBrowserSyncInfo);
    // The script keeps no state between computes.
    EXPECT_EQ(compute(true), compute(true));
}

// Device entries that are not objects or have non-text fields, a __proto__ key, a root without an
// id, a repeated id and a non-text device id must all still group without error.
TEST_F(DeviceGroupingScriptTest, OddShapesOfTheDevicesFileAndRootsStillGroup) {
    json::object devices{
        {"text", "a device as a string"},
        {"list", json::array{1, 2}},
        {"numbers", json::object{{"deviceName", 5}, {"browser", true}}},
        {"__proto__", json::object{{"deviceName", "Proto - Chrome"}}},
    };
    std::vector<json::object> odd = {
        json::object{{"name", "no id"}},
        json::object{{"id", "a"}, {"name", "A"}, {"cloudSourceDeviceId", "numbers"}},
        json::object{{"id", "a"}, {"name", "A again"}, {"cloudSourceDeviceId", "text"}},
        json::object{{"id", "b"}, {"name", 7}, {"cloudSourceDeviceId", "__proto__"}},
        json::object{{"id", "c"}, {"name", "C"}, {"cloudSourceDeviceId", json::array{}}},
    };
    GroupingResult result = grouping.computeGrouping(odd, devices, "", true);
    // The root without an id is dropped, and the repeated 'a' appears once with the first entry's
    // label 'A'.
    EXPECT_EQ(result.visibleFolderIds, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(result.hiddenFolderIds.empty());
    EXPECT_EQ(result.folderLabels.at("a"), "A");
    // The __proto__ key is read as an ordinary device: 'Proto - Chrome' gives 'Proto', even though
    // the root's own name is the number 7.
    EXPECT_EQ(result.folderLabels.at("b"), "Proto");
    EXPECT_EQ(result.folderLabels.at("c"), "C");
    // Four device entries give four tooltips, the odd shapes included.
    EXPECT_EQ(result.deviceTooltips.size(), 4u);
    EXPECT_FALSE(result.localBrowserSyncInfo);
}

TEST_F(DeviceGroupingScriptTest, SameLabelsAreToldApart) {
    // Both devices share a name and browser and would get equal labels; with grouping off the
    // second one in input order gets " (2)" appended.
    json::object devices{{"d1", json::object{{"deviceName", "Laptop - Chrome"}}},
                         {"d2", json::object{{"deviceName", "Laptop - Chrome"}}}};
    std::vector<json::object> twins = {
        json::object{{"id", "one"}, {"name", "Chrome"}, {"cloudSourceDeviceId", "d1"}},
        json::object{{"id", "two"}, {"name", "Chrome"}, {"cloudSourceDeviceId", "d2"}},
    };
    GroupingResult result = grouping.computeGrouping(twins, devices, "", false);
    EXPECT_EQ(result.folderLabels.at("one"), "Laptop \u00b7 Chrome");
    EXPECT_EQ(result.folderLabels.at("two"), "Laptop \u00b7 Chrome (2)");
}

}  // namespace
}  // namespace quorvane
