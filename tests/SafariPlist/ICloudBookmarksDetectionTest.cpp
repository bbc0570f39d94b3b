/*
 * Tests how the bookmarks file's cloud sync state is detected. ICloudBookmarksDetection asks three
 * probes in order: sync agent loaded, file in cloud storage, then a sync extended attribute. It
 * stops at the first yes, answering active, active or likely, and absent when all say no. The
 * system probes are run against real programs, files, symlinks and extended attributes in
 * temporary directories. The attribute-name parser is fed raw NUL-separated lists. The opt-in
 * record's JSON decoding and file reading yield no record for any missing field, wrong type, wrong
 * case or unreadable file.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "SafariPlist/ExtendedAttributes.hpp"
#include "SafariPlist/ICloudBookmarksDetection.hpp"
#include "SafariPlist/PlistTestSupport.hpp"
#include "Support/TempDir.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using State = ICloudBookmarksDetectionState;

namespace {

// Builds a buffer in the layout of an extended-attribute name list, with each name followed by a
// NUL. For example, {"a", "b"} gives the 4 bytes "a\0b\0".
std::string names(std::initializer_list<std::string_view> list) {
    std::string bytes;
    for (std::string_view name : list) {
        bytes += name;
        bytes += '\0';
    }
    return bytes;
}

// Whether the file system under `dir` keeps "user." attributes.
bool supportsUserAttributes(const std::filesystem::path& file) {
    // Both the set and the remove must succeed, so the probe leaves the file as it found it. A
    // file system refusing either makes the attribute test skip.
    return ::setxattr(file.c_str(), "user.qv.probe", "1", 1, 0) == 0 &&
           ::removexattr(file.c_str(), "user.qv.probe") == 0;
}

}  // namespace

TEST(ICloudBookmarksDetection, ProbesRunInOrderAndTheFirstYesDecides) {
    struct Case {
        bool agent, cloud, xattr;
        State state;
        std::vector<std::string> calls;
    };
    // Each row gives the three probe answers, the expected state and the probes that must have
    // been called. A yes from the agent answers active without asking the other two.
    const Case cases[] = {
        {true, true, true, State::active, {"agent"}},
        {false, true, true, State::active, {"agent", "cloud"}},
        {false, false, true, State::likely, {"agent", "cloud", "xattr"}},
        {false, false, false, State::absent, {"agent", "cloud", "xattr"}},
    };
    for (const Case& c : cases) {
        auto probes = std::make_shared<FakeICloudProbes>();
        probes->agentLoaded = c.agent;
        probes->inCloudStorage = c.cloud;
        probes->cloudXattr = c.xattr;
        // With no opt-in record path, detection relies only on the probes.
        ICloudBookmarksDetection detection(probes, std::nullopt);
        EXPECT_EQ(detection.detectState(), c.state);
        EXPECT_EQ(probes->calls, c.calls);
    }
    EXPECT_EQ(rawValue(State::likely), "likely");
    // A detection built without a bookmarks path uses the default bookmarks location.
    EXPECT_EQ(ICloudBookmarksDetection(std::make_shared<FakeICloudProbes>(), std::nullopt).bookmarksPlistURL,
              ICloudBookmarksDetection::defaultBookmarksPlistURL());
}

TEST(ICloudBookmarksDetection, SyncAgentProbeAnswersByExitStatus) {
    TempDir dir;
    // Ignores its arguments and outlives any reasonable wait.
    dir.write("hang", "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(dir / "hang", std::filesystem::perms::owner_all);
    // Writes to both outputs, which go nowhere.
    dir.write("noisy", "#!/bin/sh\necho out; echo err >&2; exit 0\n");
    std::filesystem::permissions(dir / "noisy", std::filesystem::perms::owner_all);

    // The probe runs the given program and answers by its exit status: 0 means loaded. Output is
    // ignored, and a program that cannot be run counts as not loaded.
    EXPECT_TRUE(SystemICloudProbes("/bin/true").isSyncAgentLoaded());
    EXPECT_FALSE(SystemICloudProbes("/bin/false").isSyncAgentLoaded());
    EXPECT_TRUE(SystemICloudProbes((dir / "noisy").string()).isSyncAgentLoaded());
    EXPECT_FALSE(SystemICloudProbes((dir / "missing").string()).isSyncAgentLoaded());
    // Linux has no launchctl.
    EXPECT_FALSE(SystemICloudProbes().isSyncAgentLoaded());

    auto start = std::chrono::steady_clock::now();
    // With a 100 ms wait, the script that sleeps 30 s counts as not loaded. The call must return
    // well within 10 s, so the probe gives up rather than waiting for the script.
    EXPECT_FALSE(
        SystemICloudProbes((dir / "hang").string(), std::chrono::milliseconds(100)).isSyncAgentLoaded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ICloudBookmarksDetection, CloudAttributeNamesTable) {
    struct Case {
        std::string list;
        bool cloud;
    };
    // Matching is case-sensitive and needs the whole marker. A name counts with the "user." prefix
    // or with no namespace, but not under "security.". A metadata name counts when it starts with
    // the full CloudSync marker, so "...:CloudSyncState" matches but a truncated "...:Cloud" does
    // not.
    const Case cases[] = {
        {"", false},
        {names({"user.com.apple.metadata:CloudSync"}), true},
        {names({"user.other", "user.com.apple.metadata:CloudSyncState"}), true},
        {names({"user.com.apple.CloudDocs.xyz"}), true},
        {names({"com.apple.CloudDocs"}), true},
        {names({"user.com.apple.metadata:cloudsync"}), false},
        {names({"user.COM.APPLE.CLOUDDOCS"}), false},
        {names({"user.com.apple.metadata:Cloud"}), false},
        {names({"security.com.apple.CloudDocs"}), false},
        // Empty pieces and pieces that are not UTF-8 are dropped; a last name
        // without its NUL still counts.
        {std::string("\0\0user.x\0", 9) + "\xff\xfe" + std::string("\0", 1) + "user.com.apple.CloudDocs",
         true},
        {std::string("user.com.apple.CloudDocs\xff", 25), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extended_attributes::hasCloudSyncAttributeName(c.list), c.cloud) << c.list;
    }
    // Eight bytes: the empty piece between the two NULs and the piece that is not valid UTF-8 are
    // dropped, leaving only "a" and "b".
    EXPECT_EQ(extended_attributes::namesInList(std::string("a\0\0b\0\xc3\x28\0", 8)),
              (std::vector<std::string>{"a", "b"}));
}

TEST(ICloudBookmarksDetection, AttributeProbeOnAFile) {
    TempDir dir;
    dir.write("Bookmarks.plist", "x");
    const auto file = dir / "Bookmarks.plist";
    // Some temporary file systems refuse user attributes, so the test is skipped there rather than
    // failed.
    if (!supportsUserAttributes(file)) {
        GTEST_SKIP() << "no user extended attributes here";
    }
    SystemICloudProbes probes;
    EXPECT_FALSE(probes.hasCloudSyncXattr(file));
    // A missing file answers false rather than throwing.
    EXPECT_FALSE(probes.hasCloudSyncXattr(dir / "missing"));
    // The name only has to start with the sync marker, so a trailing "X" still matches.
    ASSERT_EQ(::setxattr(file.c_str(), "user.com.apple.metadata:CloudSyncX", "1", 1, 0), 0);
    EXPECT_TRUE(probes.hasCloudSyncXattr(file));
    std::filesystem::create_symlink(file, dir / "link");
    // The probe reads the attributes of the symlink's target, not the link itself.
    EXPECT_TRUE(probes.hasCloudSyncXattr(dir / "link"));
}

TEST(ICloudBookmarksDetection, CloudStorageProbeResolvesLinks) {
    TempDir dir;
    dir.write("Library/CloudStorage/iCloud/Bookmarks.plist", "x");
    dir.write("Library/Safari/Plain.plist", "x");
    // The link is resolved before the path is checked, so a link pointing into CloudStorage
    // counts.
    std::filesystem::create_symlink(dir / "Library/CloudStorage/iCloud/Bookmarks.plist",
                                    dir / "Bookmarks.plist");
    SystemICloudProbes probes;
    EXPECT_TRUE(probes.isInCloudStorage(dir / "Bookmarks.plist"));
    EXPECT_FALSE(probes.isInCloudStorage(dir / "Library/Safari/Plain.plist"));
    // The directory name is matched case-sensitively, so "cloudstorage" does not count.
    EXPECT_FALSE(probes.isInCloudStorage(dir / "Library/cloudstorage/x"));
}

TEST(ICloudBookmarksDetection, OptInRecordDecodingTable) {
    struct Case {
        const char* json;
        std::optional<ICloudOptInChoice> choice;
    };
    // All three fields are required. optedInAt must be a JSON number, which may be as large as the
    // unsigned 64-bit maximum, and the state and choice strings must match exactly in lower case.
    // Extra keys are ignored, but a top-level array or invalid JSON decodes to nothing.
    const Case cases[] = {
        {R"({"optedInAt": 0, "iCloudState": "absent", "userChoice": "disabled"})",
         ICloudOptInChoice::disabled},
        {R"({"optedInAt": 1.5e9, "iCloudState": "active", "userChoice": "enabled", "extra": [1]})",
         ICloudOptInChoice::enabled},
        {R"({"optedInAt": 18446744073709551615, "iCloudState": "likely", "userChoice": "enabled"})",
         ICloudOptInChoice::enabled},
        {R"({"optedInAt": 0, "iCloudState": "absent", "userChoice": "Disabled"})", std::nullopt},
        {R"({"iCloudState": "absent", "userChoice": "disabled"})", std::nullopt},
        {R"({"optedInAt": null, "iCloudState": "absent", "userChoice": "disabled"})", std::nullopt},
        {R"({"optedInAt": "0", "iCloudState": "absent", "userChoice": "disabled"})", std::nullopt},
        {R"({"optedInAt": 0, "iCloudState": "Active", "userChoice": "disabled"})", std::nullopt},
        {R"({"optedInAt": 0, "iCloudState": "absent"})", std::nullopt},
        {R"([{"optedInAt": 0, "iCloudState": "absent", "userChoice": "disabled"}])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        auto record = ICloudOptInRecord::decode(c.json);
        EXPECT_EQ(record.has_value(), c.choice.has_value()) << c.json;
        if (record && c.choice) {
            EXPECT_EQ(record->userChoice, *c.choice) << c.json;
        }
    }
}

TEST(ICloudBookmarksDetection, MissingOrUnreadableRecordIsNone) {
    TempDir dir;
    auto probes = std::make_shared<FakeICloudProbes>();
    // No record path, a missing file and a directory in the record's place each read as no record.
    EXPECT_FALSE(ICloudBookmarksDetection(probes, std::nullopt).readOptInRecord());
    EXPECT_FALSE(ICloudBookmarksDetection(probes, dir / "icloud-optin.json").readOptInRecord());
    std::filesystem::create_directory(dir / "icloud-optin.json");
    EXPECT_FALSE(ICloudBookmarksDetection(probes, dir / "icloud-optin.json").readOptInRecord());
    dir.write("record.json", R"({"optedInAt": 0, "iCloudState": "absent", "userChoice": "disabled"})");
    // A readable record decodes into all three fields, which are compared together.
    EXPECT_EQ(ICloudBookmarksDetection(probes, dir / "record.json").readOptInRecord(),
              (ICloudOptInRecord{0, State::absent, ICloudOptInChoice::disabled}));
}
